// Share placement: three matchings (read-only holders, writable holders, new
// placements), then a home for every share left over. See happiness_upload.hpp.
#include "node/immutable/happiness_upload.hpp"

#include <deque>
#include <functional>
#include <queue>
#include <tuple>

namespace merva::immutable {

// The search runs until the queue is empty, then walks came_from back from the sink. Edges are
// therefore collected last to first and reversed on return: for 0 -> 1 -> 3 the walk gathers
// (1,3), (0,1) and the result is (0,1), (1,3).
std::optional<FlowPath> augmenting_path_for(const FlowGraph& graph) {
  if (graph.empty()) return std::nullopt;
  const std::size_t sink = graph.size() - 1;
  std::vector<std::optional<std::size_t>> came_from(graph.size());
  std::vector<bool> seen(graph.size(), false);
  std::deque<std::size_t> queue{0};
  seen[0] = true;
  while (!queue.empty()) {
    std::size_t u = queue.front();
    queue.pop_front();
    for (std::size_t v : graph[u]) {
      if (seen[v]) continue;
      seen[v] = true;
      came_from[v] = u;
      queue.push_back(v);
    }
  }
  // In a graph of one node the source is also the sink, and there is no edge to return.
  if (sink == 0 || !seen[sink]) return std::nullopt;
  FlowPath path;
  for (std::size_t v = sink; v != 0; v = *came_from[v]) path.emplace_back(*came_from[v], v);
  return FlowPath(path.rbegin(), path.rend());
}

// `flow` must have a row and a column for each node. If edge 1 -> 3 carries flow, node 3 lists
// node 1, capacity[3][1] is 1 and capacity[1][3] is -1; without flow the roles are swapped. Pairs
// that share no edge stay 0.
std::pair<FlowGraph, FlowTable> residual_network(const FlowGraph& graph, const FlowTable& flow) {
  const std::size_t n = graph.size();
  FlowGraph residual(n);
  FlowTable capacity(n, std::vector<int>(n, 0));
  for (std::size_t u = 0; u < n; ++u) {
    for (std::size_t v : graph[u]) {
      if (flow[u][v] == 1) {
        residual[v].push_back(u);
        capacity[v][u] = 1;
        capacity[u][v] = -1;
      } else {
        residual[u].push_back(v);
        capacity[u][v] = 1;
        capacity[v][u] = -1;
      }
    }
  }
  return {std::move(residual), std::move(capacity)};
}

// Each round finds one shortest path and flips the edges on it, which raises the flow by one. The
// rounds end because the flow cannot exceed the number of edges leaving the source.
MaxFlow maximum_flow(const FlowGraph& graph) {
  MaxFlow result;
  const std::size_t n = graph.size();
  if (n == 0) return result;
  const std::size_t sink = n - 1;
  // Each edge graph[u][i] appears in the residual network at exactly one of
  // its ends: at u while it carries no flow, reversed at its target once it
  // does. A residual network rebuilt from the flow lists a node's edges by
  // (u, i); every node keeps the edges it may list in that order, and the
  // search skips those the other end holds. The search thus visits edges in
  // the rebuild's order and finds the same paths, without a rebuild.
  struct Entry {
    std::size_t from;   // the edge is graph[from][index]
    std::size_t index;
    std::size_t to;     // where it leads from this node in the residual network
    bool forward;       // listed here while it carries no flow
  };
  // Filled completely before the search begins and not changed after, since came_by keeps pointers
  // into these vectors.
  std::vector<std::vector<Entry>> entries(n);
  std::vector<std::vector<char>> carries(n);
  for (std::size_t u = 0; u < n; ++u) {
    carries[u].assign(graph[u].size(), 0);
    for (std::size_t i = 0; i < graph[u].size(); ++i) {
      const std::size_t v = graph[u][i];
      entries[u].push_back({u, i, v, true});
      entries[v].push_back({u, i, u, false});
    }
  }
  // A forward entry is listed while its flag is 0, a reverse entry while it is 1, so flipping one
  // flag moves the edge from one end to the other.
  auto listed = [&](const Entry& e) { return (carries[e.from][e.index] != 0) != e.forward; };

  std::vector<const Entry*> came_by(n);
  std::vector<std::size_t> came_from(n);
  std::vector<char> seen(n);
  std::deque<std::size_t> queue;
  while (true) {
    std::fill(seen.begin(), seen.end(), 0);
    queue.assign(1, 0);
    seen[0] = 1;
    // The first time the sink is seen fixes the path a full search would find.
    while (!queue.empty() && !seen[sink]) {
      const std::size_t u = queue.front();
      queue.pop_front();
      for (const Entry& e : entries[u]) {
        if (!listed(e) || seen[e.to]) continue;
        seen[e.to] = 1;
        came_from[e.to] = u;
        came_by[e.to] = &e;
        queue.push_back(e.to);
      }
    }
    // With one node the sink is the source and is seen from the start, so without the first test
    // this loop would not end.
    if (sink == 0 || !seen[sink]) break;
    for (std::size_t v = sink; v != 0; v = came_from[v]) {
      // A step along a reverse entry clears its flag, taking back an earlier choice. This is how a
      // server gives up one share for another so that a further server can be matched.
      char& flag = carries[came_by[v]->from][came_by[v]->index];
      flag = flag != 0 ? 0 : 1;
    }
  }
  // The source is marked seen before each search, so no path leads back into it and its flags are
  // never cleared. Counting them gives the number of paths found.
  for (std::size_t i = 0; i < graph[0].size(); ++i) result.value += carries[0][i] != 0 ? 1 : 0;
  result.residual.resize(n);
  for (std::size_t x = 0; x < n; ++x) {
    for (const Entry& e : entries[x]) {
      if (listed(e)) result.residual[x].push_back(e.to);
    }
  }
  return result;
}

namespace {

using Edge = std::function<bool(const Bytes& server, ShareNumber share)>;

// Matches `servers` against `shares` where `edge` allows; share -> server.
Placement match(const std::vector<Bytes>& servers, const std::vector<ShareNumber>& shares,
                const Edge& edge) {
  // Node 0 is the source, then come the servers, the shares and the sink. With 2 servers and 3
  // shares the servers are 1 and 2, the shares 3 to 5 and the sink 6.
  if (servers.empty() || shares.empty()) return {};
  const std::size_t first_share = servers.size() + 1;
  const std::size_t sink = first_share + shares.size();
  FlowGraph graph(sink + 1);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    graph[0].push_back(i + 1);
    for (std::size_t j = 0; j < shares.size(); ++j) {
      if (edge(servers[i], shares[j])) graph[i + 1].push_back(first_share + j);
    }
  }
  for (std::size_t j = 0; j < shares.size(); ++j) graph[first_share + j].push_back(sink);
  MaxFlow flow = maximum_flow(graph);
  Placement matched;
  for (std::size_t j = 0; j < shares.size(); ++j) {
    // An edge that carries flow is listed backwards, so a server number in a share's list means
    // the two are matched. An unmatched share lists only the sink, which the range test rejects.
    // At most one server can appear, as one unit is all that leaves a share.
    for (std::size_t v : flow.residual[first_share + j]) {
      if (v >= 1 && v < first_share) {
        matched[shares[j]] = servers[v - 1];
        break;
      }
    }
  }
  return matched;
}

}  // namespace

// Each matching leaves out the servers and shares that earlier ones used, and gives a server at
// most one share. This spreads shares over as many servers as each step allows; doubling up starts
// only with the homeless shares.
Placement share_placement(const std::set<Bytes>& peers, const std::set<Bytes>& readonly_peers,
                          const std::set<ShareNumber>& shares,
                          const std::map<Bytes, std::set<ShareNumber>>& peers_to_shares) {
  // The round robin at the end also depends on this, as it dereferences peers.begin().
  if (peers.empty()) return {};
  auto reported = [&](const Bytes& server) -> const std::set<ShareNumber>* {
    auto it = peers_to_shares.find(server);
    return it == peers_to_shares.end() ? nullptr : &it->second;
  };

  // Read-only holders: their shares stay where they are.
  std::set<ShareNumber> readonly_shares;
  for (const Bytes& server : readonly_peers) {
    if (const auto* held = reported(server)) readonly_shares.insert(held->begin(), held->end());
  }
  // A read-only server that holds three shares is matched with just one of them here. The other
  // two remain open to the later steps.
  Placement readonly_placement =
      match(std::vector<Bytes>(readonly_peers.begin(), readonly_peers.end()),
            std::vector<ShareNumber>(readonly_shares.begin(), readonly_shares.end()),
            [&](const Bytes& server, ShareNumber share) {
              const auto* held = reported(server);
              return held != nullptr && held->contains(share);
            });
  std::set<Bytes> used_servers;
  std::set<ShareNumber> used_shares;
  for (const auto& [share, server] : readonly_placement) {
    used_shares.insert(share);
    used_servers.insert(server);
  }

  // Writable holders keep the shares they have, where a matching allows.
  std::set<Bytes> candidates = peers;
  std::map<Bytes, std::set<ShareNumber>> reduced;
  for (const auto& [server, held] : peers_to_shares) {
    if (used_servers.contains(server)) continue;
    std::set<ShareNumber> left;
    for (ShareNumber share : held) {
      if (!used_shares.contains(share)) left.insert(share);
    }
    if (left.empty()) {
      // A server with nothing left to offer is dropped from both remaining matchings. If read-only
      // A was matched with share 1 and B holds only share 1, B gets no new share there, though as
      // a writable holder it can still receive homeless ones.
      candidates.erase(server);
    } else {
      reduced.emplace(server, std::move(left));
    }
  }
  std::vector<ShareNumber> unused_shares;
  for (ShareNumber share : shares) {
    if (!used_shares.contains(share)) unused_shares.push_back(share);
  }
  Placement existing_placement = match(std::vector<Bytes>(candidates.begin(), candidates.end()),
                                       unused_shares, [&](const Bytes& server, ShareNumber share) {
                                         // When no reported share is left to keep, any candidate
                                         // may take any unused share, and this step does the work
                                         // of the next one. Otherwise a candidate without a report
                                         // has no edge here and waits for the new placements.
                                         if (reduced.empty()) return true;
                                         auto it = reduced.find(server);
                                         return it != reduced.end() && it->second.contains(share);
                                       });
  std::set<Bytes> existing_servers;
  std::set<ShareNumber> existing_shares;
  for (const auto& [share, server] : existing_placement) {
    existing_shares.insert(share);
    existing_servers.insert(server);
  }

  // New placements on the servers not used yet.
  std::vector<Bytes> fresh_servers;
  for (const Bytes& server : candidates) {
    if (!existing_servers.contains(server) && !used_servers.contains(server)) {
      fresh_servers.push_back(server);
    }
  }
  std::vector<ShareNumber> fresh_shares;
  for (ShareNumber share : shares) {
    if (!existing_shares.contains(share) && !used_shares.contains(share)) {
      fresh_shares.push_back(share);
    }
  }
  // Any pair is allowed, so the smaller side is used up: 2 servers and 5 shares place 2 and leave
  // 3 homeless.
  Placement new_placement =
      match(fresh_servers, fresh_shares, [](const Bytes&, ShareNumber) { return true; });

  // Later steps win for the same share.
  std::map<ShareNumber, std::optional<Bytes>> merged;
  for (ShareNumber share : shares) merged[share] = std::nullopt;
  for (const Placement* step : {&readonly_placement, &existing_placement, &new_placement}) {
    for (const auto& [share, server] : *step) merged[share] = server;
  }

  std::vector<ShareNumber> homeless;
  for (const auto& [share, server] : merged) {
    if (!server) homeless.push_back(share);
  }
  if (!homeless.empty()) {
    std::vector<Bytes> holders;
    for (const auto& [server, held] : peers_to_shares) {
      // An entry in peers_to_shares is enough to count as a holder, even if its set is empty.
      if (!readonly_peers.contains(server)) holders.push_back(server);
    }
    if (!holders.empty()) {
      std::vector<ShareNumber> spread;
      // A share that a writable holder already has goes to the first such holder, so no new copy
      // is needed. The rest wait in `spread` until these are counted in the loads.
      for (ShareNumber share : homeless) {
        bool placed = false;
        for (const Bytes& holder : holders) {
          if (peers_to_shares.at(holder).contains(share)) {
            merged[share] = holder;
            placed = true;
            break;
          }
        }
        if (!placed) spread.push_back(share);
      }
      using Load = std::pair<std::uint64_t, Bytes>;
      // The smallest load is on top, and equal loads are ordered by server id. With loads A 0, B 0
      // and C 2, three shares go to A, B and then A again, which ties with B at 1.
      std::priority_queue<Load, std::vector<Load>, std::greater<>> loads;
      for (const Bytes& holder : holders) {
        std::uint64_t load = 0;
        for (const auto& [share, server] : merged) {
          if (server && *server == holder) ++load;
        }
        loads.emplace(load, holder);
      }
      for (ShareNumber share : spread) {
        // Copied, because pop() destroys the element top() refers to.
        Load least = loads.top();
        loads.pop();
        merged[share] = least.second;
        loads.emplace(least.first + 1, least.second);
      }
    }
  }

  Placement placement;
  // Shares are still without a server only when there was no writable holder, since the block
  // above places all of them otherwise. They go round the writable servers in order: with A and B,
  // three shares land on A, B, A.
  auto next_peer = peers.begin();
  for (const auto& [share, server] : merged) {
    if (server) {
      placement[share] = *server;
    } else {
      placement[share] = *next_peer;
      if (++next_peer == peers.end()) next_peer = peers.begin();
    }
  }
  return placement;
}

// Counting is enough here because a placement puts each share on one server: {0: A, 1: A, 2: B}
// gives 2. Where a share can sit on several servers, servers_of_happiness has to run a matching.
std::uint64_t calculate_happiness(const Placement& mappings) {
  std::set<Bytes> servers;
  for (const auto& [share, server] : mappings) servers.insert(server);
  return servers.size();
}

}  // namespace merva::immutable
