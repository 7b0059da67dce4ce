// Happiness as a maximum bipartite matching, over the flow network of
// happiness_upload.hpp. See happinessutil.hpp.
#include "node/immutable/happinessutil.hpp"

#include <cstdio>

#include "node/immutable/happiness_upload.hpp"

namespace merva::immutable {

// {0: {A, B}, 1: {A}} becomes {A: {0, 1}, B: {0}}. A share with no servers leaves no trace in the
// result.
ServerMap shares_by_server(const ShareMap& sharemap) {
  ServerMap servermap;
  for (const auto& [share, servers] : sharemap) {
    for (const Bytes& server : servers) servermap[server].insert(share);
  }
  return servermap;
}

// The value is the largest number of servers that can each be paired with a different share. A
// with {5, 7} and B with {7} gives 2, but A and B both holding only 7 gives 1.
std::uint64_t servers_of_happiness(const ShareMap& sharemap) {
  ServerMap servermap = shares_by_server(sharemap);
  if (servermap.empty()) return 0;
  // Servers are nodes 1..S; each distinct share gets the next node number in
  // the order it is first met.
  std::map<ShareNumber, std::size_t> share_node;
  std::vector<std::vector<ShareNumber>> server_shares;
  for (const auto& [server, shares] : servermap) {
    server_shares.emplace_back(shares.begin(), shares.end());
    // Zero marks a share as not numbered yet; it is the source's number, so no share can really
    // have it.
    for (ShareNumber share : shares) share_node.emplace(share, 0);
  }
  // With A holding {5, 7} and B holding {7}, the servers are 1 and 2, share 5 becomes 3, share 7
  // becomes 4 and the sink is 5.
  std::size_t next = servermap.size() + 1;
  for (const auto& shares : server_shares) {
    for (ShareNumber share : shares) {
      if (share_node[share] == 0) share_node[share] = next++;
    }
  }
  const std::size_t sink = next;
  FlowGraph graph(sink + 1);
  for (std::size_t i = 0; i < server_shares.size(); ++i) {
    graph[0].push_back(i + 1);
    for (ShareNumber share : server_shares[i]) graph[i + 1].push_back(share_node[share]);
  }
  // A single edge to the sink per share keeps a share held by many servers from counting more than
  // once.
  for (const auto& [share, node] : share_node) graph[node].push_back(sink);
  return maximum_flow(graph).value;
}

namespace {
// The first call only measures, and its length leaves out the terminating zero, hence the + 1 in
// the second. Arguments are not checked against the pattern, so callers convert them to the type
// %llu expects.
template <class... Args>
std::string format(const char* pattern, Args... args) {
  int length = std::snprintf(nullptr, 0, pattern, args...);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
  return text;
}
}  // namespace

// The tests go from the most basic shortage to the mildest. With k = 3 and happy = 7, 2 servers
// give the first text, 5 servers with an effective 2 the second, and 5 with an effective 4 the
// third. Whether the upload failed at all is for the caller to decide: `happy` is printed, not
// compared.
std::string failure_message(std::uint64_t peer_count, std::uint64_t k, std::uint64_t happy,
                            std::uint64_t effective_happy) {
  using ull = unsigned long long;
  if (peer_count < k) {
    return format(
        "shares could be placed or found on only %llu server(s). We were asked to place shares "
        "on at least %llu server(s) such that any %llu of them have enough shares to recover the "
        "file.",
        ull{peer_count}, ull{happy}, ull{k});
  }
  if (effective_happy < k) {
    return format(
        "shares could be placed or found on %llu server(s), but they are not spread out evenly "
        "enough to ensure that any %llu of these servers would have enough shares to recover the "
        "file. We were asked to place shares on at least %llu servers such that any %llu of them "
        "have enough shares to recover the file.",
        ull{peer_count}, ull{k}, ull{happy}, ull{k});
  }
  return format(
      "shares could be placed on only %llu server(s) such that any %llu of them have enough "
      "shares to recover the file, but we were asked to place shares on at least %llu such "
      "servers.",
      ull{effective_happy}, ull{k}, ull{happy});
}

// Works on a copy, so the caller's map is unchanged. A share not seen before gets a new entry, and
// a server already listed for a share is not added twice.
ShareMap merge_servers(const ShareMap& sharemap,
                       const std::vector<std::pair<Bytes, std::set<ShareNumber>>>& buckets) {
  ShareMap merged = sharemap;
  for (const auto& [server, shares] : buckets) {
    for (ShareNumber share : shares) merged[share].insert(server);
  }
  return merged;
}

}  // namespace merva::immutable
