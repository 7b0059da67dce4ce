// Mutable files on a grid of real storage node processes on 127.0.0.1, every
// other node also serving HTTPS: files made with fresh keys, map updates,
// whole and ranged reads, and direct writes into stored shares for the
// cases that damage them. For the grid tests and the benchmark.
//
// Loop thread only; the waits run the grid's loop.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "node/crypto/rsa.hpp"
#include "node/mutable/filenode.hpp"
#include "node/mutable/publish.hpp"
#include "node/mutable/retrieve.hpp"
#include "node/mutable/servermap_updater.hpp"
#include "node/mutable/uploadable.hpp"
#include "node/storage/common.hpp"
#include "node/util/consumer.hpp"
#include "tests/support/process_grid.hpp"

namespace merva::mutable_::testing {

inline tests::ProcessGridOptions mixed_protocols(std::size_t nodes) {
  tests::ProcessGridOptions options;
  for (std::size_t i = 1; i < nodes; i += 2) options.https_nodes.insert(i);
  return options;
}

class MutableGrid {
 public:
  MutableGrid(util::EventLoop& loop, std::filesystem::path dir, std::size_t nodes = 10)
      : grid(loop, std::move(dir), nodes, mixed_protocols(nodes)) {}

  template <class T>
  T wait(Deferred<T> d) {
    return grid.wait(std::move(d));
  }

  // A node that knows only this cap.
  std::shared_ptr<MutableFileNode> node_for(std::shared_ptr<const ParsedURI> cap) {
    auto node = std::make_shared<MutableFileNode>(grid.broker(), secrets, DefaultEncoding{3, 10});
    return node->init_from_cap(std::dynamic_pointer_cast<const IURI>(cap));
  }

  // A new file of `format` (SDMF_VERSION or MDMF_VERSION) with fresh keys.
  std::shared_ptr<MutableFileNode> create(const Bytes& contents, int format) {
    auto node = std::make_shared<MutableFileNode>(grid.broker(), secrets, DefaultEncoding{3, 10});
    auto keys = wait(crypto::rsa::create_signing_keypair_on_pool());
    wait(node->create_with_keys(std::move(keys), std::make_shared<MutableData>(contents), format));
    return node;
  }

  std::shared_ptr<ServerMap> update(
      const std::shared_ptr<MutableFileNode>& node, std::string_view mode,
      std::shared_ptr<ServerMap> map = nullptr,
      std::optional<std::pair<std::uint64_t, std::uint64_t>> range = std::nullopt) {
    if (!map) map = std::make_shared<ServerMap>();
    auto updater =
        std::make_shared<ServermapUpdater>(node, grid.broker(), nullptr, map, mode, false, range);
    return wait(updater->update());
  }

  // The bytes of the map's best version, `offset` on, `size` of them.
  Bytes read(const std::shared_ptr<MutableFileNode>& node, const std::shared_ptr<ServerMap>& map,
             std::uint64_t offset = 0, std::optional<std::uint64_t> size = std::nullopt) {
    auto consumer = std::make_shared<util::MemoryConsumer>();
    auto retrieve =
        std::make_shared<Retrieve>(node, grid.broker(), map, *map->best_recoverable_version());
    wait(retrieve->download(consumer, offset, size));
    return consumer->joined();
  }

  // Writes `bytes` at `offset` of share `shnum` on `server`, as the file's
  // writer may: how the tests damage a stored share.
  void overwrite(const MutableFileNode& node, const ServerPtr& server, std::uint32_t shnum,
                 std::uint64_t offset, Bytes bytes) {
    SlotSecrets secrets_for{node.get_write_enabler(*server), node.get_renewal_secret(*server),
                            node.get_cancel_secret(*server)};
    TestAndWriteVectorsForShares tw{{shnum, {{}, {{offset, std::move(bytes)}}, std::nullopt}}};
    ReadVector none;
    auto answer = wait(server->get_storage_server()->slot_testv_and_readv_and_writev(
        node.storage_index(), secrets_for, tw, none));
    ASSERT_TRUE(answer.written);
  }
  // The byte at `offset` of a stored share.
  std::uint8_t byte_at(const MutableFileNode& node, const ServerPtr& server, std::uint32_t shnum,
                       std::uint64_t offset) {
    std::vector<ShareNumber> shares{shnum};
    ReadVector readv{{offset, 1}};
    auto data = wait(server->get_storage_server()->slot_readv(node.storage_index(), shares, readv));
    return data.at(shnum).at(0).at(0);
  }
  // Flips one bit of the byte at `offset`.
  void damage(const MutableFileNode& node, const ServerPtr& server, std::uint32_t shnum,
              std::uint64_t offset) {
    overwrite(node, server, shnum, offset,
              Bytes{static_cast<std::uint8_t>(byte_at(node, server, shnum, offset) ^ 0x40)});
  }

  // The grid node index of a server object.
  std::size_t index_of(const ServerPtr& server) const {
    return grid.index_of(server->get_serverid());
  }
  // The server holding share `shnum` (the first the map lists).
  static ServerPtr holder_of(const ServerMap& map, std::uint32_t shnum) {
    for (const auto& share : map.get_known_shares()) {
      if (share.shnum == shnum) return share.server;
    }
    return nullptr;
  }
  // The file in which `server` stores share `shnum` of the node's file.
  std::filesystem::path share_file(const MutableFileNode& node, const ServerPtr& server,
                                   std::uint32_t shnum) const {
    return grid.shares_dir(index_of(server)) / storage::storage_index_to_dir(node.storage_index()) /
           std::to_string(shnum);
  }

  // Each share's file, by share number, as its (first listed) holder keeps
  // it now: a version put aside, to be put back in place of a later one.
  using Snapshot = std::map<std::uint32_t, std::pair<std::filesystem::path, std::string>>;
  Snapshot snapshot(const std::shared_ptr<MutableFileNode>& node) {
    auto map = update(node, MODE_CHECK);
    Snapshot shares;
    for (const auto& share : map->get_known_shares()) {
      if (shares.contains(share.shnum)) continue;
      auto path = share_file(*node, share.server, share.shnum);
      std::ifstream in(path, std::ios::binary);
      shares[share.shnum] = {path, std::string(std::istreambuf_iterator<char>(in), {})};
    }
    return shares;
  }
  // Writes back the snapshot's shares numbered from `from` up to, not
  // including, `to`.
  static void restore(const Snapshot& shares, std::uint32_t from = 0, std::uint32_t to = 256) {
    for (const auto& [shnum, file] : shares) {
      if (shnum < from || shnum >= to) continue;
      std::ofstream(file.first, std::ios::binary | std::ios::trunc) << file.second;
    }
  }

  // The corruption advisories a node has received.
  std::size_t advisories(std::size_t node) const {
    const auto dir = grid.node_dir(node) / "storage" / "corruption-advisories";
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
  }

  tests::ProcessGrid grid;
  std::shared_ptr<client::SecretHolder> secrets =
      std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2));
};

// Bytes 0, 1, 2, ... with a period that is no divisor of the segment size, so
// a misplaced segment never reads back right by chance.
inline Bytes file_contents(std::size_t size, std::uint8_t seed = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return out;
}

}  // namespace merva::mutable_::testing
