// The node maker. See nodemaker.hpp.
#include "node/dirnode/nodemaker.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "node/core/unknown.hpp"
#include "node/dirnode/dirnode.hpp"
#include "node/dirnode/dirnode_format.hpp"
#include "node/immutable/filenode.hpp"
#include "node/immutable/literal.hpp"
#include "node/immutable/upload.hpp"
#include "node/mutable/filenode.hpp"
#include "node/mutable/uploadable.hpp"
#include "node/util/encodingutil.hpp"

namespace merva::dirnode {
namespace {

// The node of a CHK verify cap: enough to check and repair the file, never to
// read its plaintext.
class VerifierNode final : public IFilesystemNode, public ICheckable {
 public:
  VerifierNode(std::shared_ptr<const CHKFileVerifierURI> cap,
               std::shared_ptr<IStorageBroker> storage_broker,
               std::shared_ptr<client::SecretHolder> secret_holder,
               std::shared_ptr<immutable::downloader::ITerminator> terminator,
               std::shared_ptr<client::History> history)
      : node_(std::make_shared<immutable::CiphertextFileNode>(
            std::move(cap), std::move(storage_broker), std::move(secret_holder),
            std::move(terminator), std::move(history))) {}

  // Each cap getter that has an answer gives the verify cap, as this node holds nothing stronger;
  // `get_write_uri` answers none.
  std::shared_ptr<const ParsedURI> get_cap() const override { return node_->get_verify_cap(); }
  std::shared_ptr<const ParsedURI> get_readcap() const override { return node_->get_verify_cap(); }
  std::shared_ptr<const IURI> get_repair_cap() const override { return node_->get_verify_cap(); }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override {
    return node_->get_verify_cap();
  }
  std::optional<Bytes> get_uri() const override { return node_->get_verify_cap()->to_string(); }
  std::optional<Bytes> get_write_uri() const override { return std::nullopt; }
  std::optional<Bytes> get_readonly_uri() const override { return get_uri(); }
  std::optional<Bytes> get_storage_index() const override { return node_->get_storage_index(); }
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return true; }
  void raise_error() const override {}
  std::optional<std::uint64_t> get_size() const override { return node_->get_size(); }
  Deferred<std::optional<std::uint64_t>> get_current_size() override {
    // The size is at hand without waiting, so the Deferred returned has already fired.
    return succeed(std::optional<std::uint64_t>(node_->get_size()));
  }
  Deferred<std::shared_ptr<const ICheckResults>> check(std::shared_ptr<IMonitor> monitor,
                                                       bool verify, bool add_lease) override {
    auto node = node_;  // outlives the check
    // The callback passes the result through unchanged. It exists to hold `node`, so the
    // ciphertext node survives even if the caller drops this VerifierNode while the check is
    // running.
    return node_->check(std::move(monitor), verify, add_lease)
        .then([node](std::shared_ptr<const ICheckResults> r) { return r; });
  }
  Deferred<std::shared_ptr<const ICheckAndRepairResults>> check_and_repair(
      std::shared_ptr<IMonitor> monitor, bool verify, bool add_lease) override {
    auto node = node_;
    return node_->check_and_repair(std::move(monitor), verify, add_lease)
        .then([node](std::shared_ptr<const ICheckAndRepairResults> r) { return r; });
  }

 private:
  std::shared_ptr<immutable::CiphertextFileNode> node_;
};

// The first byte keeps two key spaces apart: one cap string gives "I" plus the cap when
// deep-immutable and "M" plus the cap otherwise. `from_string` also receives that flag, so a node
// made under one setting must not be answered for the other.
Bytes memo_key(bool deep_immutable, const Bytes& bigcap) {
  // Sized once: GCC 12 at -O2 takes an insert after a one-byte start for
  // an overflow (-Warray-bounds).
  Bytes key(bigcap.size() + 1);
  key[0] = static_cast<std::uint8_t>(deep_immutable ? 'I' : 'M');
  std::copy(bigcap.begin(), bigcap.end(), key.begin() + 1);
  return key;
}

// The file cap inside a directory cap of any class, or null.
std::shared_ptr<const IURI> inner_file_cap(const ParsedURI& cap) {
  // Each directory class is tested by itself and yields its own file cap. A null result is how
  // `_create_from_single_cap` learns that the cap is not a directory; a new directory class must
  // be added here, or its caps end up as unknown nodes.
  if (const auto* d = dynamic_cast<const DirectoryURI*>(&cap)) return d->get_filenode_cap();
  if (const auto* d = dynamic_cast<const ReadonlyDirectoryURI*>(&cap)) return d->get_filenode_cap();
  if (const auto* d = dynamic_cast<const ImmutableDirectoryURI*>(&cap)) {
    return d->get_filenode_cap();
  }
  if (const auto* d = dynamic_cast<const LiteralDirectoryURI*>(&cap)) return d->get_filenode_cap();
  if (const auto* d = dynamic_cast<const MDMFDirectoryURI*>(&cap)) return d->get_filenode_cap();
  if (const auto* d = dynamic_cast<const ReadonlyMDMFDirectoryURI*>(&cap)) {
    return d->get_filenode_cap();
  }
  return nullptr;
}

// Covers the writeable and the read-only form of both mutable kinds, since all four are served by
// the same node class.
bool is_mutable_file_cap(const ParsedURI& cap) {
  return dynamic_cast<const WriteableSSKFileURI*>(&cap) ||
         dynamic_cast<const ReadonlySSKFileURI*>(&cap) ||
         dynamic_cast<const WriteableMDMFFileURI*>(&cap) ||
         dynamic_cast<const ReadonlyMDMFFileURI*>(&cap);
}

}  // namespace

NodeMaker::NodeMaker(std::shared_ptr<IStorageBroker> storage_broker,
                     std::shared_ptr<client::SecretHolder> secret_holder,
                     std::shared_ptr<client::History> history, std::shared_ptr<IUploader> uploader,
                     std::shared_ptr<immutable::downloader::ITerminator> terminator,
                     DefaultEncodingParameters default_encoding_parameters,
                     int mutable_file_default,
                     std::shared_ptr<const client::KeyGenerator> key_generator,
                     std::shared_ptr<Blacklist> blacklist)
    : storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      history_(std::move(history)),
      uploader_(std::move(uploader)),
      terminator_(std::move(terminator)),
      default_encoding_parameters_(default_encoding_parameters),
      mutable_file_default_(mutable_file_default),
      key_generator_(std::move(key_generator)),
      blacklist_(std::move(blacklist)) {
  // Checked here because `create_mutable_file` calls the generator without testing it.
  if (!key_generator_) throw std::invalid_argument("a node maker needs a key generator");
}

std::shared_ptr<IMutableFileNode> NodeMaker::make_mutable_file_node(
    std::shared_ptr<const IURI> cap) {
  // With a null cap the node is left blank, to be given its keys by `create_with_keys`. With a cap
  // it is initialised at once. Nothing is cached here; that is up to the callers.
  auto node = std::make_shared<mutable_::MutableFileNode>(
      storage_broker_, secret_holder_,
      mutable_::DefaultEncoding{default_encoding_parameters_.k, default_encoding_parameters_.n},
      history_);
  if (cap) node->init_from_cap(std::move(cap));
  return node;
}

// Tries the known cap classes in turn and returns null for one it has no node for, which
// `create_from_cap` turns into an UnknownNode. `cap` must not be null, because the later tests
// dereference it.
NodePtr NodeMaker::_create_from_single_cap(const std::shared_ptr<const ParsedURI>& cap) {
  if (auto lit = std::dynamic_pointer_cast<const LiteralFileURI>(cap)) {
    return std::make_shared<immutable::LiteralFileNode>(lit);
  }
  if (auto chk = std::dynamic_pointer_cast<const CHKFileURI>(cap)) {
    return std::make_shared<immutable::ImmutableFileNode>(chk, storage_broker_, secret_holder_,
                                                          terminator_, history_);
  }
  if (auto verifier = std::dynamic_pointer_cast<const CHKFileVerifierURI>(cap)) {
    return std::make_shared<VerifierNode>(verifier, storage_broker_, secret_holder_, terminator_,
                                          history_);
  }
  if (is_mutable_file_cap(*cap)) {
    return make_mutable_file_node(std::dynamic_pointer_cast<const IURI>(cap));
  }
  if (auto filecap = inner_file_cap(*cap)) {
    // Recurses once to build the file node inside a directory cap. It bypasses `create_from_cap`,
    // so that inner node gets neither a cache entry nor a blacklist check of its own. The
    // directory reports the same storage index, so the check made on the directory covers it.
    auto filenode = std::dynamic_pointer_cast<IFileNode>(_create_from_single_cap(filecap));
    if (!filenode) return nullptr;
    // `shared_from_this` requires this maker to be owned by a shared_ptr. The directory then keeps
    // the maker alive, and since the cache refers to nodes only weakly, the two do not keep each
    // other alive.
    return std::make_shared<DirectoryNode>(std::move(filenode), shared_from_this(), uploader_);
  }
  return nullptr;
}

void NodeMaker::remember(const Bytes& key, const NodePtr& node) {
  // A later node for the same key replaces the earlier entry. Only a weak reference is stored, so
  // the cache never prolongs a node's life.
  node_cache_[key] = node;
  // Dead entries go whenever the cache has doubled since the last sweep, so
  // it stays within twice the number of nodes in use.
  if (node_cache_.size() > 2 * swept_size_ + 16) {
    // If the last sweep left 10 entries, the next one runs when the cache reaches 37, as 37 > 2 *
    // 10 + 16. The constant 16 spares small caches a sweep on almost every insertion.
    std::erase_if(node_cache_, [](const auto& entry) { return entry.second.expired(); });
    swept_size_ = node_cache_.size();
  }
}

std::size_t NodeMaker::cached_nodes() const {
  // Counts without sweeping, so dead entries stay in the map until `remember` clears them.
  std::size_t live = 0;
  for (const auto& [key, node] : node_cache_) live += node.expired() ? 0 : 1;
  return live;
}

NodePtr NodeMaker::create_from_cap(std::optional<Bytes> writecap, std::optional<Bytes> readcap,
                                   bool deep_immutable, std::string_view name) {
  // The write cap wins when present and not empty, otherwise the read cap is used. This is a
  // reference to one of the parameters, so neither may be moved from while it is in use.
  const std::optional<Bytes>& bigcap = writecap && !writecap->empty() ? writecap : readcap;
  if (!bigcap || bigcap->empty()) {
    return std::make_shared<UnknownNode>(std::nullopt, std::nullopt, deep_immutable, name);
  }
  const Bytes key = memo_key(deep_immutable, *bigcap);
  NodePtr node;
  // An entry whose node has died locks to null and is treated as a miss; the node is then built
  // again and remembered under the same key.
  if (auto found = node_cache_.find(key); found != node_cache_.end()) node = found->second.lock();
  if (!node) {
    node = _create_from_single_cap(from_string(*bigcap, deep_immutable, name));
    if (!node) {
      // Receives both caps as given, not just the one chosen for parsing, so that neither is lost
      // for a cap this code cannot interpret.
      node = std::make_shared<UnknownNode>(writecap, readcap, deep_immutable, name);
    } else if (node->is_mutable()) {
      // Only mutable nodes are shared, because their writers must meet in one object. Immutable
      // and unknown nodes are built anew on each call.
      remember(key, node);
    }
  }
  if (blacklist_) {
    // Runs on cached nodes too, so each call consults the blacklist afresh. The ProhibitedNode
    // wraps the real node only for this caller and is not what the cache holds.
    if (std::optional<Bytes> reason = blacklist_->check_storageindex(node->get_storage_index())) {
      return std::make_shared<ProhibitedNode>(std::move(node), std::move(*reason));
    }
  }
  return node;
}

Deferred<std::shared_ptr<IMutableFileNode>> NodeMaker::create_mutable_file(
    InitialContents contents, std::optional<int> version, std::optional<MutableKeypair> keypair) {
  // Keeps the maker alive across the awaits below, after which its members are still used.
  auto self = shared_from_this();
  // The cast holds because `make_mutable_file_node` always builds this class. The null cap leaves
  // the node without keys until `create_with_keys`.
  auto node = std::static_pointer_cast<mutable_::MutableFileNode>(make_mutable_file_node(nullptr));
  if (!keypair) {
    Deferred<MutableKeypair> generated = key_generator_->generate();
    keypair = co_await std::move(generated);
  }
  // Contents are made through a callback that receives the new node, because some depend on it: a
  // packed directory needs the file's write key to encrypt its children's write caps.
  mutable_::MutableFileNode::ContentsMaker make_contents =
      [contents = std::move(contents)](std::shared_ptr<mutable_::MutableFileNode> fresh)
      -> Deferred<std::shared_ptr<IMutableUploadable>> {
    if (const Bytes* data = std::get_if<Bytes>(&contents)) {
      co_return std::make_shared<mutable_::MutableData>(*data);
    }
    if (const auto* uploadable = std::get_if<std::shared_ptr<IMutableUploadable>>(&contents)) {
      co_return *uploadable;
    }
    if (const auto* make =
            std::get_if<std::function<Deferred<Bytes>(std::shared_ptr<IMutableFileNode>)>>(
                &contents)) {
      Deferred<Bytes> made = (*make)(fresh);
      Bytes data = co_await std::move(made);
      co_return std::make_shared<mutable_::MutableData>(std::move(data));
    }
    co_return nullptr;  // empty
  };
  Deferred<void> created = node->create_with_keys(std::move(*keypair), std::move(make_contents),
                                                  version.value_or(mutable_file_default_));
  // A failed creation throws here, so no node is remembered for a file that was not made.
  co_await std::move(created);
  // A handle made later from the new cap must be this node, or two writers
  // of one new file would not be serialised.
  remember(memo_key(false, *node->get_uri()), node);
  co_return node;
}

Deferred<std::shared_ptr<IDirectoryNode>> NodeMaker::create_new_mutable_directory(
    std::optional<Children> initial_children, std::optional<int> version,
    std::optional<MutableKeypair> keypair) {
  auto self = shared_from_this();
  auto children = std::make_shared<Children>(initial_children.value_or(Children{}));
  // All children are checked before any key is generated or file created, so a bad one costs no
  // network work. The normalised name is discarded because `pack_children` normalises again.
  for (const auto& [name, child] : *children) {
    checked_child_name(name);
    if (!child.first) throw std::invalid_argument("child " + util::quote_output(name) + " is null");
    child.first->raise_error();
  }
  InitialContents pack = std::function<Deferred<Bytes>(std::shared_ptr<IMutableFileNode>)>(
      [children](std::shared_ptr<IMutableFileNode> fresh) {
        // The write key belongs to the new file, so packing has to wait for this callback. The
        // dereference relies on `fresh` being writeable.
        return succeed(pack_children(*children, *fresh->get_writekey()));
      });
  Deferred<std::shared_ptr<IMutableFileNode>> created =
      create_mutable_file(std::move(pack), version, std::move(keypair));
  std::shared_ptr<IMutableFileNode> filenode = co_await std::move(created);
  auto directory = std::make_shared<DirectoryNode>(filenode, self, uploader_);
  // The file node is already cached under its file cap; this adds the directory under its own cap.
  // A later `create_from_cap` of that cap without the deep-immutable flag finds this directory
  // while it is in use.
  remember(memo_key(false, *directory->get_uri()), directory);
  co_return directory;
}

Deferred<std::shared_ptr<IDirectoryNode>> NodeMaker::create_immutable_directory(
    Children children, std::optional<Bytes> convergence) {
  auto self = shared_from_this();
  for (const auto& [name, child] : children) checked_child_name(name);
  // Throws for a null child or one that an immutable directory cannot hold, before anything is
  // uploaded. No write key is given, so the write cap fields are left empty.
  Bytes packed = pack_children(children, std::nullopt, true);
  // The choice depends on whether `convergence` was given, not on its content; the client's own
  // secret serves only when it is absent.
  auto uploadable = std::make_shared<immutable::Data>(
      std::move(packed), convergence
                             ? std::move(convergence)
                             : std::optional<Bytes>(secret_holder_->get_convergence_secret()));
  Deferred<std::shared_ptr<IUploadResults>> uploading = uploader_->upload(uploadable);
  std::shared_ptr<IUploadResults> results = co_await std::move(uploading);
  // Goes through `create_from_cap` so that the node class follows from the cap the upload
  // returned, and the blacklist applies to it as well.
  NodePtr filenode = create_from_cap(std::nullopt, results->get_uri());
  auto file = std::dynamic_pointer_cast<IFileNode>(filenode);
  if (!file) throw std::logic_error("an upload gave a cap of no file");
  // Not remembered, in line with `create_from_cap`, which caches mutable nodes only.
  co_return std::make_shared<DirectoryNode>(std::move(file), self, uploader_);
}

}  // namespace merva::dirnode
