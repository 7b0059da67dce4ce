// Happiness of a share map: the size of a maximum matching between servers and
// the shares they hold, the texts of an unhappy upload, and the inversions and
// merges of share maps that server selection, the encoder and the checkers use.
//
// Pure functions over their arguments; loop thread (or any one thread).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/util/bytes.hpp"

namespace merva::immutable {

// Share number -> the ids of the servers that hold (or are receiving) it.
using ShareMap = std::map<ShareNumber, std::set<Bytes>>;
// Server id -> the share numbers it holds.
using ServerMap = std::map<Bytes, std::set<ShareNumber>>;

// The number of distinct servers that can each be credited with a different
// share; 0 for an empty map.
std::uint64_t servers_of_happiness(const ShareMap& sharemap);

// Why an upload is unhappy, from the servers that hold or could hold shares
// (`peer_count`), k, the happiness threshold and the happiness reached.
std::string failure_message(std::uint64_t peer_count, std::uint64_t k, std::uint64_t happy,
                            std::uint64_t effective_happy);

ServerMap shares_by_server(const ShareMap& sharemap);

// A copy of `sharemap`, with every share of each (server id, shares) pair added
// under that server id: the buckets of the upload's trackers.
ShareMap merge_servers(const ShareMap& sharemap,
                       const std::vector<std::pair<Bytes, std::set<ShareNumber>>>& buckets = {});

}  // namespace merva::immutable
