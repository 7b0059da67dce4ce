// The node maker: turns caps into file and directory nodes, and creates new
// mutable files and directories.
//
// The client node builds one at start-up; every front end reaches it through
// the client, and the directory reader makes every child through it, so the
// access blacklist applies to every node the node program hands out.
//
// While anyone holds the node of a mutable file or directory cap, every
// request for the same cap bytes (and the same deep-immutable flag) answers
// that very node, whose operations run one after another: this is what
// serialises the updates of one mutable cap. The cache holds its nodes
// weakly. New mutable files and directories enter it too, so a handle made
// later from the new cap is the same node.
//
// Loop-thread only; key generation runs on MervaCPU.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "node/client/history.hpp"
#include "node/client/key_generator.hpp"
#include "node/client/secret_holder.hpp"
#include "node/core/client_interfaces.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/core/upload_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/dirnode/blacklist.hpp"
#include "node/immutable/downloader/common.hpp"

namespace merva::dirnode {

class NodeMaker final : public INodeMaker, public std::enable_shared_from_this<NodeMaker> {
 public:
  // `history`, `terminator` and `blacklist` may be null.
  NodeMaker(std::shared_ptr<IStorageBroker> storage_broker,
            std::shared_ptr<client::SecretHolder> secret_holder,
            std::shared_ptr<client::History> history, std::shared_ptr<IUploader> uploader,
            std::shared_ptr<immutable::downloader::ITerminator> terminator,
            DefaultEncodingParameters default_encoding_parameters, int mutable_file_default,
            std::shared_ptr<const client::KeyGenerator> key_generator,
            std::shared_ptr<Blacklist> blacklist = nullptr);

  // The node of the write cap when one is given (non-empty), else of the read
  // cap; an UnknownNode for a cap of no usable kind, one without caps when
  // neither is given. A cap whose storage index the blacklist lists comes
  // wrapped in a ProhibitedNode (made anew each call; the cache keeps the
  // bare node). A malformed blacklist file makes this throw.
  NodePtr create_from_cap(std::optional<Bytes> writecap,
                          std::optional<Bytes> readcap = std::nullopt, bool deep_immutable = false,
                          std::string_view name = UNKNOWN_CHILD_NAME) override;

  // Publishes the first version (sequence number 1).
  Deferred<std::shared_ptr<IMutableFileNode>> create_mutable_file(
      InitialContents contents = {}, std::optional<int> version = std::nullopt,
      std::optional<MutableKeypair> keypair = std::nullopt) override;
  // Every child's raise_error() runs first: an unusable child fails the
  // creation before anything is published.
  Deferred<std::shared_ptr<IDirectoryNode>> create_new_mutable_directory(
      std::optional<Children> initial_children = std::nullopt,
      std::optional<int> version = std::nullopt,
      std::optional<MutableKeypair> keypair = std::nullopt) override;
  // MustBeDeepImmutableError for a mutable child. Contents of at most 55
  // bytes give a literal directory ("URI:DIR2-LIT:"), others "URI:DIR2-CHK:".
  Deferred<std::shared_ptr<IDirectoryNode>> create_immutable_directory(
      Children children = {}, std::optional<Bytes> convergence = std::nullopt) override;

  const std::shared_ptr<IUploader>& uploader() const { return uploader_; }
  int mutable_file_default() const { return mutable_file_default_; }
  // The number of live nodes in the cache (for tests).
  std::size_t cached_nodes() const;

 private:
  // The node for one parsed cap, by its class; null for a class no node is
  // made for (verify caps of mutable files and directories, unknown caps).
  NodePtr _create_from_single_cap(const std::shared_ptr<const ParsedURI>& cap);
  std::shared_ptr<IMutableFileNode> make_mutable_file_node(std::shared_ptr<const IURI> cap);
  void remember(const Bytes& memo_key, const NodePtr& node);

  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<client::SecretHolder> secret_holder_;
  std::shared_ptr<client::History> history_;
  std::shared_ptr<IUploader> uploader_;
  std::shared_ptr<immutable::downloader::ITerminator> terminator_;
  DefaultEncodingParameters default_encoding_parameters_;
  int mutable_file_default_;
  std::shared_ptr<const client::KeyGenerator> key_generator_;
  std::shared_ptr<Blacklist> blacklist_;
  // Memo key ("I" or "M", then the cap bytes as given) to a mutable node.
  std::map<Bytes, std::weak_ptr<IFilesystemNode>> node_cache_;
  // Size of the cache after the last sweep of dead entries.
  std::size_t swept_size_ = 0;
};

}  // namespace merva::dirnode
