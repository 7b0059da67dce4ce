// Share placement by happiness: where the N shares of a file go, given the
// servers that already hold some of them, the writable servers and the
// read-only ones; and the unit-capacity flow network primitives that the
// placement and `servers_of_happiness` (happinessutil.hpp) share.
//
// The maximum flow keeps its residual network up to date edge by edge (no
// table of all node pairs), so a grid of hundreds of servers and N = 256
// shares costs a search per augmenting path, not a rebuild. Pure functions;
// loop thread (or any one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/util/bytes.hpp"

namespace merva::immutable {

// Adjacency lists by node number; node 0 is the source, the last node the sink.
using FlowGraph = std::vector<std::vector<std::size_t>>;
// flow[u][v] for every pair of nodes.
using FlowTable = std::vector<std::vector<int>>;
using FlowPath = std::vector<std::pair<std::size_t, std::size_t>>;

// The shortest path from the source to the sink (breadth first, adjacency lists
// visited in order) as its edges from the source on; none when the sink cannot
// be reached.
std::optional<FlowPath> augmenting_path_for(const FlowGraph& graph);

// The residual graph of `graph` under `flow`, and its capacity table (1 for a
// residual edge, -1 for its reverse).
std::pair<FlowGraph, FlowTable> residual_network(const FlowGraph& graph, const FlowTable& flow);

// Edmonds-Karp on unit capacities: the flow's value and the final residual
// graph, with the paths (and so the placements built on them) those of a
// search over residual_network rebuilt after every augmentation.
struct MaxFlow {
  FlowGraph residual;
  std::uint64_t value = 0;  // the flow leaving the source
};
MaxFlow maximum_flow(const FlowGraph& graph);

// Share number -> the one server it is placed on.
using Placement = std::map<ShareNumber, Bytes>;

// Where each of `shares` goes. `peers` are the writable servers, `readonly_peers`
// the read-only ones (disjoint), `peers_to_shares` what servers reported holding.
// No writable server gives an empty placement.
Placement share_placement(const std::set<Bytes>& peers, const std::set<Bytes>& readonly_peers,
                          const std::set<ShareNumber>& shares,
                          const std::map<Bytes, std::set<ShareNumber>>& peers_to_shares);

// The number of distinct servers in a placement.
std::uint64_t calculate_happiness(const Placement& mappings);

}  // namespace merva::immutable
