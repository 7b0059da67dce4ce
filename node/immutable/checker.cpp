// The immutable checker and verifier: see checker.hpp.
#include "node/immutable/checker.hpp"

#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "node/core/codec.hpp"
#include "node/core/uri_extension.hpp"
#include "node/immutable/downloader/common.hpp"
#include "node/immutable/happinessutil.hpp"
#include "node/rpc/remote.hpp"
#include "node/storage/http_client.hpp"
#include "node/util/base32.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/mathutil.hpp"

namespace merva::immutable {

namespace {

// Messages from the Checker itself go out under this facility. The two validating proxies below
// log under the download one.
constexpr std::string_view CHECKER_FACILITY = "merva.immutable.checker";
constexpr std::string_view DOWNLOAD_FACILITY = "merva.immutable.download";

using util::div_ceil;

std::string str(std::uint64_t v) { return std::to_string(v); }

std::string b32_literal(BytesView hash) {
  return downloader::bytes_literal(to_text(util::b2a(hash)));
}

// The kinds steer three decisions: how loudly a failed get_buckets is logged, whether a failed
// lease is reported and in what words, and whether a failed share read gives the verdict `lost` or
// fails the whole check.
enum class FailureKind {
  lost_connection,  // the connection is gone (RPC) or broke (HTTPS transport)
  remote,           // the serving side raised (RPC) or answered an error status (HTTPS)
  other,            // anything on our side, or a missed deadline
};

// Sorts a stored failure by rethrowing it into a list of handlers. `failure` must not be null,
// since rethrowing a null exception_ptr is undefined; callers pass what they captured in a catch
// block.
FailureKind kind_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const rpc::DeadReferenceError&) {
    return FailureKind::lost_connection;
  } catch (const boost::system::system_error&) {
    return FailureKind::lost_connection;
  } catch (const rpc::RemoteException&) {
    return FailureKind::remote;
  } catch (const storage::ClientException&) {
    return FailureKind::remote;
  } catch (...) {
    return FailureKind::other;
  }
}

// A remote failure that only says the server holds nothing under the storage
// index (a key, index or name error; over HTTPS a 404). Adding a lease to a
// file a server does not hold is not a problem of the check.
bool is_ignored_lease_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const rpc::RemoteException& e) {
    const std::string& type = e.type_name();
    // The names are compared exactly, so a remote type name with a module prefix would not match
    // and its failure would be reported.
    return type == "KeyError" || type == "IndexError" || type == "NameError" ||
           type == "LookupError" || type == "out_of_range";
  } catch (const storage::ClientException& e) {
    return e.code() == 404;
  } catch (...) {
    return false;
  }
}

// Gives the message text for logs and reports. An exception not derived from std::exception has no
// what(), hence the fixed text.
std::string what_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The failure again, or ServerDeadlineMissed `what` for a time-out.
[[noreturn]] void missed_deadline_or(std::exception_ptr failure, const std::string& what) {
  try {
    // A failure other than TimeoutError matches no handler here and leaves the function unchanged,
    // so callers can still tell a lost connection from a remote error.
    std::rethrow_exception(failure);
  } catch (const util::TimeoutError&) {
    throw ServerDeadlineMissed(what);
  }
  std::rethrow_exception(failure);
}

// `d` with the deadline; a miss becomes ServerDeadlineMissed naming the server
// and the operation.
template <class T>
Deferred<T> with_deadline(util::EventLoop& clock, Deferred<T> d, const std::string& server_name,
                          std::string_view operation) {
  // The text is built now and copied into the callback, because `server_name` and `operation` only
  // refer to the caller's data and may be gone by the time the deadline passes. The cast shows
  // whole seconds.
  std::string what = "server " + server_name + " did not answer '" + std::string(operation) +
                     "' within " + str(static_cast<std::uint64_t>(SERVER_TIMEOUT)) + " s";
  // The callback declares T as its result to fit the Deferred, but it leaves by throwing and never
  // supplies a substitute value.
  return util::timeout_call(clock, std::move(d), SERVER_TIMEOUT)
      .on_failure([what](std::exception_ptr failure) -> T { missed_deadline_or(failure, what); });
}

// A bucket reader whose every request has the checker's deadline.
class DeadlineReference final : public IRemoteReference {
 public:
  DeadlineReference(std::shared_ptr<IRemoteReference> inner, util::EventLoop& clock,
                    std::string server_name)
      : inner_(std::move(inner)), clock_(clock), server_name_(std::move(server_name)) {}

  // Forwards the call and starts a new deadline for it. The limit therefore holds per request: a
  // long share may take many times SERVER_TIMEOUT to read, as long as no single answer is late.
  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
    Deferred<Value> answer;
    try {
      answer = inner_->call_remote(operation, std::move(args));
    } catch (...) {
      // A call that throws at once becomes a failed Deferred, so callers have a single failure
      // path to handle.
      return fail<Value>(std::current_exception());
    }
    return with_deadline(clock_, std::move(answer), server_name_, operation);
  }

 private:
  std::shared_ptr<IRemoteReference> inner_;
  // Held by reference, so the event loop must outlive this reader and its requests.
  util::EventLoop& clock_;
  std::string server_name_;
};

// Runs `f`, turning every hash-tree failure into BadOrMissingHash.
template <class F>
void validating(F&& f) {
  // `f` has to do its work synchronously. A failure that arrived later through a Deferred would
  // escape these handlers.
  try {
    f();
  } catch (const BadHashError& e) {
    throw BadOrMissingHash(e.what());
  } catch (const NotEnoughHashesError& e) {
    throw BadOrMissingHash(e.what());
  } catch (const std::out_of_range& e) {
    // Hash indices can come straight from a server's answer, so an index the tree does not have is
    // treated as a bad hash and not as a local error.
    throw BadOrMissingHash(e.what());
  }
}

}  // namespace

// --- ValidatedExtendedURIProxy ------------------------------------------------

ValidatedExtendedURIProxy::ValidatedExtendedURIProxy(
    std::shared_ptr<ReadBucketProxy> readbucketproxy,
    std::shared_ptr<const CHKFileVerifierURI> verifycap)
    : readbucketproxy_(std::move(readbucketproxy)), verifycap_(std::move(verifycap)) {
  // The members are tested, not the parameters, which have already been moved from.
  if (!readbucketproxy_ || !verifycap_) {
    throw std::invalid_argument("ValidatedExtendedURIProxy needs a bucket reader and a verify cap");
  }
}

std::string ValidatedExtendedURIProxy::repr() const {
  return "<ValidatedExtendedURIProxy " + to_text(verifycap_->to_string()) + ">";
}

Deferred<std::shared_ptr<IValidatedThingProxy>> ValidatedExtendedURIProxy::start() {
  return fetch_and_validate();
}

Deferred<std::shared_ptr<IValidatedThingProxy>> ValidatedExtendedURIProxy::fetch_and_validate() {
  // Holds the object alive while the coroutine is suspended, and is also the result. The proxy
  // must already be owned by a shared_ptr.
  auto self = shared_from_this();
  Bytes ueb = co_await readbucketproxy_->get_uri_extension();
  parse_and_validate(ueb);
  co_return std::static_pointer_cast<IValidatedThingProxy>(self);
}

// Checks the block's hash, unpacks it, derives the share geometry and then compares the redundant
// fields with it. The public fields are filled before the later checks run, so they may be read
// only after start() has succeeded; a throw can leave them set.
void ValidatedExtendedURIProxy::parse_and_validate(BytesView ueb) {
  const Bytes got = util::uri_extension_hash(ueb);
  // The hash comes before any parsing, so the unpacker sees only bytes the cap vouches for. A
  // mismatch concerns this server's copy alone, which is why it has its own exception type:
  // verify_share turns it into a corrupt share.
  if (!equal(got, verifycap_->uri_extension_hash())) {
    throw BadURIExtensionHashValue("The copy of uri_extension we received from " +
                                   readbucketproxy_->repr() + " was bad: wanted " +
                                   b32_literal(verifycap_->uri_extension_hash()) + ", got " +
                                   b32_literal(got));
  }
  UEBData d;
  try {
    d = unpack_extension(ueb);
  } catch (const std::invalid_argument& e) {
    throw BadURIExtension(e.what());
  }
  // Looks up a number. An absent key gives nullopt and leaves the decision to the caller, while a
  // value of the wrong type throws.
  auto integer = [&](const std::string& key) -> std::optional<std::uint64_t> {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    if (const auto* v = std::get_if<std::uint64_t>(&it->second)) return *v;
    throw BadURIExtension(key + " is not a number");
  };
  // The same contract as `integer`, for byte strings.
  auto bytes = [&](const std::string& key) -> std::optional<Bytes> {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    if (const auto* v = std::get_if<Bytes>(&it->second)) return *v;
    throw BadURIExtension(key + " is not a byte string");
  };

  // These three come from the cap, so they are the reference against which the block's own copies
  // are compared further down.
  const std::uint64_t k = verifycap_->needed_shares();
  const std::uint64_t n = verifycap_->total_shares();
  const std::uint64_t size = verifycap_->size();

  // The values every later step divides by or builds trees from.
  auto seg = integer("segment_size");
  if (!seg) throw BadURIExtension("the URI extension block has no segment_size");
  // The geometry below divides by segment_size and takes a remainder with it, so zero has to be
  // refused first.
  if (*seg == 0) throw BadURIExtension("the URI extension block's segment_size is 0");
  auto crypttext_root = bytes("crypttext_root_hash");
  auto share_root = bytes("share_root_hash");
  // Both roots are mandatory, because read_whole_share anchors the share and crypttext hash trees
  // in them. A missing root and one of the wrong length give the same error.
  if (!crypttext_root || crypttext_root->size() != HASH_SIZE) {
    throw BadURIExtension("the URI extension block has no 32-byte crypttext_root_hash");
  }
  if (!share_root || share_root->size() != HASH_SIZE) {
    throw BadURIExtension("the URI extension block has no 32-byte share_root_hash");
  }

  // Example with size 1000, k = 3 and segment_size 300: share_size is 334, block_size 100 and
  // num_segments 4. The tail holds 1000 % 300 = 100 bytes of data and is padded to a
  // tail_segment_size of 102.
  share_size = div_ceil(size, k);
  segment_size = *seg;
  block_size = div_ceil(segment_size, k);
  num_segments = div_ceil(size, segment_size);
  tail_data_size = size % segment_size;
  // When size is an exact multiple of segment_size the remainder is 0, but the last segment is a
  // full one: 900 bytes in segments of 300 have a tail of 300.
  if (tail_data_size == 0) tail_data_size = segment_size;
  // Rounded up to a multiple of k so that the tail splits into k equal blocks. In the example, 102
  // / 3 = 34 bytes, which is also the length get_block computes for the last block.
  tail_segment_size = div_ceil(tail_data_size, k) * k;
  crypttext_root_hash = *crypttext_root;
  share_root_hash = *share_root;

  const std::string params_text = "inconsistent erasure code params: ";
  // Optional: if the key is absent the field stays as it was. If present, it must have the length
  // of a hash.
  if (auto h = bytes("crypttext_hash")) {
    if (h->size() != HASH_SIZE) {
      throw BadURIExtension(
          "crypttext_hash is required to be hashutil.CRYPTO_VAL_SIZE bytes, not " + str(h->size()) +
          " bytes");
    }
    crypttext_hash = *h;
  }
  // A missing codec name is accepted. A name other than "crs" is refused, since the parameters
  // below would then describe a different coding.
  if (auto name = bytes("codec_name")) {
    if (to_text(*name) != "crs") throw UnsupportedErasureCodec(to_text(*name));
  }
  // Parses one parameter string if it is there. A malformed string is reported as BadURIExtension
  // with the key's name, so the error tells which of the two parameter sets was bad.
  auto parse_codec = [&](const std::string& key) -> std::optional<CodecParams> {
    auto text = bytes(key);
    if (!text) return std::nullopt;
    try {
      return parse_params(to_text(*text));
    } catch (const std::invalid_argument& e) {
      throw BadURIExtension(key + ": " + e.what());
    }
  };
  // The codec parameters repeat values already known from the cap and from segment_size. They are
  // not used for the computation, only required to agree with it when present.
  if (auto p = parse_codec("codec_params")) {
    if (p->data_size != segment_size) {
      throw BadURIExtension(params_text + "codec_params segment size: " + str(p->data_size) +
                            " != " + str(segment_size));
    }
    if (p->required_shares != k) {
      throw BadURIExtension(params_text + "codec_params needed shares: " + str(p->required_shares) +
                            " != " + str(k));
    }
    if (p->max_shares != n) {
      throw BadURIExtension(params_text + "codec_params total shares: " + str(p->max_shares) +
                            " != " + str(n));
    }
  }
  if (auto p = parse_codec("tail_codec_params")) {
    // Compared with the padded tail size, not the data size: in the example above the block must
    // say 102, not 100.
    if (p->data_size != tail_segment_size) {
      throw BadURIExtension(params_text + "tail_codec_params size: " + str(p->data_size) +
                            " != " + str(tail_segment_size) + " (size: " + str(size) +
                            ", segment_size: " + str(segment_size) + ", k: " + str(k) + ")");
    }
    if (p->required_shares != k) {
      throw BadURIExtension(params_text + "tail_codec_params needed shares: " +
                            str(p->required_shares) + " != " + str(k));
    }
    if (p->max_shares != n) {
      throw BadURIExtension(params_text + "tail_codec_params total shares: " + str(p->max_shares) +
                            " != " + str(n));
    }
  }
  // This and the three checks below cover optional repeats of known values. Absence is fine, and
  // what later code uses is the derived or cap value in either case. For 1000 bytes in segments of
  // 300, a stated count other than 4 is an error.
  if (auto v = integer("num_segments"); v && *v != num_segments) {
    throw BadURIExtension(
        "inconsistent num_segments: size: " + str(size) + ", segment_size: " + str(segment_size) +
        ", computed_num_segments: " + str(num_segments) + ", ueb_num_segments: " + str(*v));
  }
  if (auto v = integer("size"); v && *v != size) {
    throw BadURIExtension("inconsistent size: URI size: " + str(size) + ", UEB size: " + str(*v));
  }
  if (auto v = integer("needed_shares"); v && *v != k) {
    throw BadURIExtension("inconsistent needed shares: URI needed shares: " + str(k) +
                          ", UEB needed shares: " + str(*v));
  }
  if (auto v = integer("total_shares"); v && *v != n) {
    throw BadURIExtension("inconsistent total shares: URI total shares: " + str(n) +
                          ", UEB total shares: " + str(*v));
  }
  for (const char* key : {"plaintext_hash", "plaintext_root_hash"}) {
    // A non-empty value is merely logged. A value that is not a byte string still throws, because
    // the lookup goes through `bytes`.
    if (auto v = bytes(key); v && !v->empty()) {
      util::msg(std::string("Found ") + key +
                    " in UEB. This field is deprecated for security reasons and is no longer "
                    "used.  Ignoring.  " +
                    repr(),
                {}, {.level = util::LogLevel::WEIRD, .facility = DOWNLOAD_FACILITY});
    }
  }
}

// --- ValidatedReadBucketProxy ---------------------------------------------------

ValidatedReadBucketProxy::ValidatedReadBucketProxy(
    ShareNumber sharenum, std::shared_ptr<IStorageBucketReader> bucket,
    std::shared_ptr<IncompleteHashTree> share_hash_tree, std::uint64_t num_blocks,
    std::uint64_t block_size, std::uint64_t share_size)
    : sharenum_(sharenum),
      bucket_(std::move(bucket)),
      share_hash_tree_(std::move(share_hash_tree)),
      num_blocks_(num_blocks),
      block_size_(block_size),
      share_size_(share_size),
      block_hash_tree_(num_blocks) {
  // The root at index 0 must be set beforehand: the share hashes are checked against it, and
  // log_prefix() dereferences it without a test.
  if (!bucket_ || !share_hash_tree_ || !(*share_hash_tree_)[0]) {
    throw std::invalid_argument(
        "ValidatedReadBucketProxy needs a bucket and a share hash tree with its root set");
  }
}

std::string ValidatedReadBucketProxy::repr() const {
  return "<ValidatedReadBucketProxy " + log_prefix() + ">";
}

std::string ValidatedReadBucketProxy::log_prefix() const {
  // The bucket is held through its interface, so the cast finds out whether it is a
  // ReadBucketProxy that can describe itself. Other readers appear as "?" in the log.
  auto* rbp = dynamic_cast<const ReadBucketProxy*>(bucket_.get());
  return str(sharenum_) + "-" + (rbp ? rbp->repr() : std::string("?")) + "-" +
         downloader::si_prefix(*(*share_hash_tree_)[0]);
}

// Reads the share hash chain and checks it against the root. It has to run before
// get_all_blockhashes, which takes this share's leaf from the same tree.
Deferred<void> ValidatedReadBucketProxy::get_all_sharehashes() {
  auto sharehashes = co_await bucket_->get_share_hashes();
  std::map<std::uint64_t, Bytes> hashes;
  // If the server sends the same index twice, emplace keeps the first hash and drops the later
  // one.
  for (auto& [index, hash] : sharehashes) hashes.emplace(index, std::move(hash));
  validating([&] { share_hash_tree_->set_hashes(hashes); });
}

// Loads the complete block hash tree in one request, after which the server's hashes for it have
// been checked against this share's leaf in the share hash tree.
Deferred<void> ValidatedReadBucketProxy::get_all_blockhashes() {
  std::set<std::uint64_t> all;
  for (std::uint64_t i = 0; i < block_hash_tree_.size(); ++i) all.insert(i);
  std::vector<Bytes> blockhashes = co_await bucket_->get_block_hashes(all);
  // The answer is a list in tree order, so a short one means that hashes at the end of the tree
  // are missing. Longer answers are not cut here; the extra entries go to set_hashes too.
  if (blockhashes.size() < block_hash_tree_.size()) throw BadOrMissingHash("");
  validating([&] {
    const auto& leaf = share_hash_tree_->get_leaf(sharenum_);
    // No leaf means that the share hashes were not loaded or did not include this share, and then
    // there is nothing to check the block hashes against.
    if (!leaf) throw BadOrMissingHash("");
    // The block tree's root is this share's leaf in the share hash tree. It is set before the
    // server's hashes, so that they are measured against a value already tied to the URI extension
    // block and cannot supply their own root.
    block_hash_tree_.set_hashes({{0, *leaf}});
    std::map<std::uint64_t, Bytes> hashes;
    for (std::uint64_t i = 0; i < blockhashes.size(); ++i) hashes.emplace(i, blockhashes[i]);
    block_hash_tree_.set_hashes(hashes);
  });
}

// Fills the caller's tree in place. The caller must have set its root from the URI extension block
// first, as read_whole_share does; otherwise the hashes would not be tied to this file.
Deferred<void> ValidatedReadBucketProxy::get_all_crypttext_hashes(
    std::shared_ptr<IncompleteHashTree> crypttext_hash_tree) {
  std::vector<Bytes> crypttexthashes = co_await bucket_->get_crypttext_hashes();
  if (crypttexthashes.size() < crypttext_hash_tree->size()) throw BadOrMissingHash("");
  validating([&] {
    std::map<std::uint64_t, Bytes> hashes;
    for (std::uint64_t i = 0; i < crypttexthashes.size(); ++i) {
      hashes.emplace(i, crypttexthashes[i]);
    }
    crypttext_hash_tree->set_hashes(hashes);
  });
}

// Fetches one block and returns it only once its hash fits the block hash tree, whose root is the
// share's leaf in the share hash tree. It asks for whatever hashes the two trees still lack, so it
// does not depend on the get_all methods having run.
Deferred<Bytes> ValidatedReadBucketProxy::get_block(std::uint64_t blocknum) {
  // This also protects the `num_blocks_ - 1` below, which would wrap around for a share without
  // blocks.
  if (blocknum >= num_blocks_) {
    throw std::out_of_range(repr() + ": block " + str(blocknum) + " of " + str(num_blocks_));
  }
  const bool need_sharehashes = !share_hash_tree_->needed_hashes(sharenum_, true).empty();
  std::set<std::uint64_t> needed_blockhashes = block_hash_tree_.needed_hashes(blocknum, true);
  // The root is not taken from the server's block hashes. It is set below from the share hash
  // tree, which is what links the two trees.
  needed_blockhashes.erase(0);
  std::uint64_t thisblocksize = block_size_;
  if (blocknum == num_blocks_ - 1) {
    // The last block holds what remains: with share_size 334 and block_size 100, block 3 has 34
    // bytes. A remainder of 0 means that the last block is full.
    thisblocksize = share_size_ % block_size_;
    if (thisblocksize == 0) thisblocksize = block_size_;
  }

  // The three reads go out at once; each is awaited so that none of their
  // failures is left unobserved.
  Deferred<std::vector<std::pair<std::uint32_t, Bytes>>> sharehashes_d =
      need_sharehashes ? bucket_->get_share_hashes()
                       : succeed(std::vector<std::pair<std::uint32_t, Bytes>>{});
  Deferred<std::vector<Bytes>> blockhashes_d = bucket_->get_block_hashes(needed_blockhashes);
  Deferred<Bytes> block_d = bucket_->get_block_data(blocknum, block_size_, thisblocksize);
  // Holds the first failure in the order of awaiting, not of arrival: if the share hashes and the
  // block both fail, the share hashes' failure is reported.
  std::exception_ptr failure;
  std::vector<std::pair<std::uint32_t, Bytes>> sharehashes;
  std::vector<Bytes> blockhashes;
  Bytes block;
  try {
    sharehashes = co_await sharehashes_d;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    blockhashes = co_await blockhashes_d;
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  try {
    block = co_await block_d;
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // Read failures leave here with their own type, before the hash checks, so verify_share can tell
  // a lost connection from a bad hash.
  if (failure) std::rethrow_exception(failure);

  // The order matters, as each step rests on the one before: the share hashes give this share's
  // leaf, the leaf becomes the block tree's root, the block hashes are checked under that root,
  // and the block's own hash comes last.
  try {
    if (need_sharehashes) {
      std::map<std::uint64_t, Bytes> hashes;
      for (auto& [index, hash] : sharehashes) hashes.emplace(index, hash);
      share_hash_tree_->set_hashes(hashes);
    }
    // Needed only until the root is known; later blocks, or a preceding get_all_blockhashes, find
    // it already set.
    if (!block_hash_tree_[0]) {
      const auto& leaf = share_hash_tree_->get_leaf(sharenum_);
      if (!leaf)
        throw NotEnoughHashesError("share hash tree lacks the leaf of share " + str(sharenum_));
      block_hash_tree_.set_hashes({{0, *leaf}});
    }
    if (!needed_blockhashes.empty()) {
      std::map<std::uint64_t, Bytes> hashes;
      for (std::uint64_t index : needed_blockhashes) {
        // The answer is indexed by position in the tree, not by position in the request. If hashes
        // 2 and 4 were asked for, the answer must have at least five entries.
        if (index >= blockhashes.size()) {
          throw NotEnoughHashesError("block hash " + str(index) + " is missing");
        }
        hashes.emplace(index, blockhashes[index]);
      }
      block_hash_tree_.set_hashes(hashes);
    }
    // This is the step that checks the data: the block is hashed and entered as leaf number
    // `blocknum`. If it does not fit the tree, set_hashes throws and the block is never returned.
    block_hash_tree_.set_hashes({}, {{blocknum, util::block_hash(block)}});
  } catch (const std::exception& e) {
    // Only the three hash-tree failures are logged and converted. Other exceptions, such as a
    // failed allocation, go on unchanged so that they do not count as a corrupt share.
    if (dynamic_cast<const BadHashError*>(&e) == nullptr &&
        dynamic_cast<const NotEnoughHashesError*>(&e) == nullptr &&
        dynamic_cast<const std::out_of_range*>(&e) == nullptr) {
      throw;
    }
    // What the diagnosis of a bad share needs: both trees, what arrived,
    // and the block's edges.
    std::string received;
    for (const auto& [index, hash] : sharehashes) {
      received += " " + str(index) + ":" + to_text(util::b2a(hash));
    }
    std::string edges;
    // A short block is logged whole. From 100 bytes on, the first and last 50 are taken, which
    // then cannot overlap or reach past the end.
    if (block.size() < 100) {
      edges = to_hex(block);
    } else {
      edges = to_hex(BytesView(block).first(50)) + " .. " + to_hex(BytesView(block).last(50));
    }
    // The message text uses four of the fields; the tree dumps, received hashes and block edges
    // travel as extra fields of the log entry.
    util::msg("hash failure in block=%(blocknum)d, shnum=%(shnum)d on %(prefix)s: %(error)s",
              {{"blocknum", blocknum},
               {"shnum", sharenum_},
               {"prefix", log_prefix()},
               {"error", std::string(e.what())},
               {"share_hash_tree", share_hash_tree_->dump()},
               {"block_hash_tree", block_hash_tree_.dump()},
               {"sharehashes", received},
               {"block_length", block.size()},
               {"block", edges}},
              {.level = util::LogLevel::WEIRD, .facility = DOWNLOAD_FACILITY});
    throw BadOrMissingHash(e.what());
  }
  co_return block;
}

// --- Checker --------------------------------------------------------------------

Checker::Checker(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                 std::vector<std::shared_ptr<IServer>> servers, bool verify, bool add_lease,
                 std::shared_ptr<client::SecretHolder> secret_holder,
                 std::shared_ptr<IMonitor> monitor, util::EventLoop* clock)
    : verifycap_(verifycap ? std::move(verifycap)
                           : throw std::invalid_argument("Checker needs a CHK verify cap")),
      servers_(std::move(servers)),
      verify_(verify),
      add_lease_(add_lease),
      secret_holder_(std::move(secret_holder)),
      monitor_(std::move(monitor)),
      clock_(clock != nullptr ? *clock : util::EventLoop::current()),
      log_prefix_(downloader::si_prefix(verifycap_->storage_index())) {
  // These secrets belong to the client and this file; add_lease derives a pair for each server
  // from them. Without a holder they stay unset, which is allowed only when no leases are to be
  // added.
  if (secret_holder_) {
    file_renewal_secret_ = util::file_renewal_secret_hash(secret_holder_->get_renewal_secret(),
                                                          verifycap_->storage_index());
    file_cancel_secret_ = util::file_cancel_secret_hash(secret_holder_->get_cancel_secret(),
                                                        verifycap_->storage_index());
  } else if (add_lease_) {
    throw std::invalid_argument("Checker: adding leases needs the client's secret holder");
  }
}

// Puts the storage index prefix before the text, so that messages of checks running side by side
// can be told apart.
util::MessageId Checker::log(std::string_view text, util::LogFields fields, util::LogLevel level) {
  return util::msg(log_prefix_ + ": " + std::string(text), std::move(fields),
                   {.level = level, .facility = CHECKER_FACILITY});
}

// Asks the servers side by side and merges their answers. Server trouble normally comes back as
// data inside a ServerAnswer; a failure that ask_server lets through fails the whole check.
Deferred<std::shared_ptr<const CheckResults>> Checker::start() {
  auto self = shared_from_this();
  std::vector<Deferred<ServerAnswer>> answers;
  answers.reserve(servers_.size());
  for (const auto& server : servers_) {
    answers.push_back(ask_server(server));
  }
  std::vector<ServerAnswer> all = co_await util::gatherResults(std::move(answers));
  co_return format_results(all);
}

// Asks one server to add a lease and turns what goes wrong into a LeaseOutcome instead of a
// failure, so that a lease problem does not by itself abort the check.
Deferred<Checker::LeaseOutcome> Checker::add_lease(std::shared_ptr<IServer> server,
                                                   std::shared_ptr<IStorageServer> storage) {
  auto self = shared_from_this();
  const std::string name = server->get_name();
  // The failure is stored and handled after the try block, where the several classifications below
  // can each rethrow it.
  std::exception_ptr failure;
  try {
    // An unconnected server takes the same path as a connection lost during the call, which is
    // passed over in silence below.
    if (!storage) throw rpc::DeadReferenceError("server " + name + " is not connected");
    const Bytes seed = server->get_lease_seed();
    // The server's lease seed is mixed into the file's secrets, so servers with different seeds
    // are given different secrets for the same file.
    const Bytes renew = util::bucket_renewal_secret_hash(file_renewal_secret_, seed);
    const Bytes cancel = util::bucket_cancel_secret_hash(file_cancel_secret_, seed);
    co_await with_deadline(clock_, storage->add_lease(verifycap_->storage_index(), renew, cancel),
                           name, "add_lease");
    co_return LeaseOutcome{};
  } catch (...) {
    failure = std::current_exception();
  }
  if (kind_of(failure) == FailureKind::lost_connection || is_ignored_lease_error(failure)) {
    co_return LeaseOutcome{};
  }
  const std::string value = what_of(failure);
  LeaseOutcome outcome;
  try {
    // The missed deadline is picked out first because kind_of files it under `other`, which would
    // word it as a local error. The flag makes get_buckets treat the server as not responding.
    std::rethrow_exception(failure);
  } catch (const ServerDeadlineMissed&) {
    outcome.missed_deadline = true;
    outcome.problem = "error in add_lease from [" + name + "]: " + value;
  } catch (...) {
    outcome.problem = kind_of(failure) == FailureKind::remote
                          ? "error in add_lease from [" + name + "]: " + value
                          : "local error in add_lease to [" + name + "]: " + value;
  }
  log("%(problem)s", {{"problem", *outcome.problem}}, util::LogLevel::UNUSUAL);
  co_return outcome;
}

// Gathers the server's share list and the lease outcome. A failure of either request is logged and
// reflected in the answer, not thrown.
Deferred<Checker::BucketsAnswer> Checker::get_buckets(std::shared_ptr<IServer> server) {
  auto self = shared_from_this();
  const std::string name = server->get_name();
  std::shared_ptr<IStorageServer> storage = server->get_storage_server();
  // The lease request is made before the share query and awaited after it. When no lease is
  // wanted, a finished empty outcome stands in, so the code below needs no second case.
  Deferred<LeaseOutcome> lease = add_lease_ ? add_lease(server, storage) : succeed(LeaseOutcome{});

  BucketsAnswer answer;
  std::exception_ptr failure;
  try {
    if (!storage) throw rpc::DeadReferenceError("server " + name + " is not connected");
    Buckets buckets = co_await with_deadline(
        clock_, storage->get_buckets(verifycap_->storage_index()), name, "get_buckets");
    // Set as soon as the list arrives: a server that answers with no shares still counts as
    // responding.
    answer.responded = true;
    const ShareNumber n = verifycap_->total_shares();
    for (auto& [shnum, bucket] : buckets) {
      // Valid share numbers run from 0 to n - 1, so for a file of 10 shares number 10 is already
      // out of range.
      if (shnum >= n) {
        // No share of this file: counting it could make the file look
        // healthier than it is.
        log("server [%(name)s] reported share %(shnum)d of a file of %(n)d shares; ignored",
            {{"name", name}, {"shnum", shnum}, {"n", n}}, util::LogLevel::WEIRD);
        continue;
      }
      // The wrapper puts the deadline on the later reads of this bucket; the one above covers just
      // the get_buckets call.
      answer.buckets.emplace(shnum, std::make_shared<DeadlineReference>(bucket, clock_, name));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    util::err(failure,
              log_prefix_ + ": failure from server on 'get_buckets' the REMOTE failure was:",
              {{"name", name}},
              {.level = kind_of(failure) == FailureKind::lost_connection ? util::LogLevel::UNUSUAL
                                                                         : util::LogLevel::WEIRD,
               .facility = CHECKER_FACILITY});
    // The failure may have come halfway through the loop, so entries already added are dropped.
    answer.buckets.clear();
  }
  // Awaited outside the try block and also after a failed share query, so that a lease problem
  // still reaches the report.
  LeaseOutcome outcome = co_await lease;
  if (outcome.problem) answer.report.push_back(*outcome.problem);
  if (outcome.missed_deadline) {
    // Missing the deadline counts as not responding, for add_lease too.
    answer.responded = false;
    answer.buckets.clear();
  }
  co_return answer;
}

// Turns one server's share list into the sets that format_results merges. In check mode the list
// is taken as it is; in verify mode the listed shares are read in full, side by side.
Deferred<Checker::ServerAnswer> Checker::ask_server(std::shared_ptr<IServer> server) {
  auto self = shared_from_this();
  BucketsAnswer buckets = co_await get_buckets(server);
  ServerAnswer answer;
  answer.server = server;
  answer.responded = buckets.responded;
  answer.report = std::move(buckets.report);
  if (!verify_) {
    // Check mode believes the server's list.
    for (const auto& [shnum, bucket] : buckets.buckets) answer.verified.insert(shnum);
    co_return answer;
  }
  // `shnums` and `verdicts` are filled in step, so result i belongs to share shnums[i].
  std::vector<ShareNumber> shnums;
  std::vector<Deferred<Verdict>> verdicts;
  for (const auto& [shnum, bucket] : buckets.buckets) {
    shnums.push_back(shnum);
    verdicts.push_back(verify_share(server, shnum, bucket));
  }
  std::vector<Verdict> results = co_await util::gatherResults(std::move(verdicts));
  bool missed_deadline = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    switch (results[i]) {
      case Verdict::good:
        answer.verified.insert(shnums[i]);
        break;
      case Verdict::corrupt:
        answer.corrupt.insert(shnums[i]);
        break;
      case Verdict::incompatible:
        answer.incompatible.insert(shnums[i]);
        break;
      // Nothing was learned about the share itself, so it is counted neither as good nor as
      // corrupt, and the server remains a responding one.
      case Verdict::lost:
        break;
      case Verdict::missed_deadline:
        // Only noted here and acted on after the loop, because verdicts that follow could
        // otherwise refill the cleared sets.
        missed_deadline = true;
        break;
    }
  }
  if (missed_deadline) {
    // A server that leaves a read unanswered counts as not responding, and
    // so as holding nothing this check can vouch for.
    answer.responded = false;
    // The report is left alone, so lease problems of this server are still shown.
    answer.verified.clear();
    answer.corrupt.clear();
    answer.incompatible.clear();
  }
  co_return answer;
}

// Reads and checks every part of a share, and completes normally only if all of it holds. The URI
// extension block comes first, since it supplies the roots and sizes for the rest. The type of the
// exception tells verify_share what was wrong.
Deferred<void> Checker::read_whole_share(std::shared_ptr<IServer> server,
                                         std::shared_ptr<IRemoteReference> bucket,
                                         ShareNumber shnum) {
  auto rbp =
      std::make_shared<ReadBucketProxy>(std::move(bucket), server, verifycap_->storage_index());
  auto veup = std::make_shared<ValidatedExtendedURIProxy>(rbp, verifycap_);
  co_await veup->start();
  // A new tree for each share, so a share has to prove itself with its own hashes and cannot lean
  // on those read from another one.
  auto share_hash_tree = std::make_shared<IncompleteHashTree>(verifycap_->total_shares());
  // Has to precede the construction of `vrbp`, whose constructor refuses a tree without a root.
  share_hash_tree->set_hashes({{0, veup->share_root_hash}});
  ValidatedReadBucketProxy vrbp(shnum, rbp, share_hash_tree, veup->num_segments, veup->block_size,
                                veup->share_size);
  co_await vrbp.get_all_sharehashes();
  co_await vrbp.get_all_blockhashes();
  auto crypttext_hash_tree = std::make_shared<IncompleteHashTree>(veup->num_segments);
  crypttext_hash_tree->set_hashes({{0, veup->crypttext_root_hash}});
  co_await vrbp.get_all_crypttext_hashes(crypttext_hash_tree);
  // Blocks are read one after another and dropped once checked, so a share's blocks are not all
  // held in memory together. Each segment has one block per share: four reads in the example of
  // 1000 bytes in segments of 300.
  for (std::uint64_t blocknum = 0; blocknum < veup->num_segments; ++blocknum) {
    (void)co_await vrbp.get_block(blocknum);
  }
}

// Translates the outcome of read_whole_share into a verdict. Known share and server failures
// become values, so one bad share does not stop the others from being judged.
Deferred<Checker::Verdict> Checker::verify_share(std::shared_ptr<IServer> server, ShareNumber shnum,
                                                 std::shared_ptr<IRemoteReference> bucket) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_await read_whole_share(server, std::move(bucket), shnum);
    co_return Verdict::good;
  } catch (...) {
    failure = std::current_exception();
  }
  util::LogFields fields{{"name", server->get_name()}, {"shnum", shnum}};
  fields.emplace_back("error", what_of(failure));
  try {
    std::rethrow_exception(failure);
  } catch (const ServerDeadlineMissed&) {
    // Logged more quietly than corruption, as a late answer says nothing about the share's
    // contents. One such verdict makes ask_server discard the server's other results as well.
    log("share %(shnum)d on [%(name)s]: %(error)s", fields, util::LogLevel::UNUSUAL);
    co_return Verdict::missed_deadline;
  } catch (const ShareVersionIncompatible&) {
    log("share %(shnum)d on [%(name)s] is incompatible: %(error)s", fields);
    co_return Verdict::incompatible;
  } catch (const LayoutInvalid&) {
    log("share %(shnum)d on [%(name)s] is corrupt: %(error)s", fields, util::LogLevel::WEIRD);
    co_return Verdict::corrupt;
  } catch (const BadOrMissingHash&) {
    log("share %(shnum)d on [%(name)s] is corrupt: %(error)s", fields, util::LogLevel::WEIRD);
    co_return Verdict::corrupt;
  } catch (const BadURIExtensionHashValue&) {
    log("share %(shnum)d on [%(name)s] is corrupt: %(error)s", fields, util::LogLevel::WEIRD);
    co_return Verdict::corrupt;
  } catch (...) {
    // The server or the connection failed, not the share's contents, so the share is not called
    // corrupt.
    if (kind_of(failure) != FailureKind::other) {
      log("share %(shnum)d on [%(name)s] was not verified: %(error)s", fields,
          util::LogLevel::UNUSUAL);
      co_return Verdict::lost;
    }
    // A UEB that matches the cap's hash yet contradicts the cap, or our
    // own bug: the whole check fails.
    throw;
  }
}

// Merges the answers by share number and server into the facts from which the final results are
// made.
std::shared_ptr<const CheckResults> Checker::format_results(
    const std::vector<ServerAnswer>& answers) {
  const Bytes& si = verifycap_->storage_index();
  ImmutableCheckFacts facts;
  facts.uri = verifycap_;
  facts.storage_index = si;
  facts.k = verifycap_->needed_shares();
  facts.n = verifycap_->total_shares();
  for (const ServerAnswer& a : answers) {
    // Keyed by share number, so a share held by two servers is one entry with two servers and
    // counts once.
    for (ShareNumber shnum : a.verified) facts.sharemap[shnum].push_back(a.server);
    for (ShareNumber shnum : a.corrupt) facts.corrupt.push_back({a.server, si, shnum});
    for (ShareNumber shnum : a.incompatible) facts.incompatible.push_back({a.server, si, shnum});
    if (a.responded) facts.servers_responding.push_back(a.server);
    facts.report.insert(facts.report.end(), a.report.begin(), a.report.end());
  }
  const std::uint64_t good = facts.sharemap.size();
  // Equality suffices, because get_buckets drops share numbers of n and above and the count of
  // distinct shares cannot exceed n. Seven shares of a 3-of-10 file read "Not Healthy: 7 shares
  // (enc 3-of-10)".
  facts.summary = good == facts.n ? "Healthy"
                                  : "Not Healthy: " + str(good) + " shares (enc " + str(facts.k) +
                                        "-of-" + str(facts.n) + ")";
  return make_immutable_check_results(std::move(facts));
}

// Derives the counts and flags from the bare facts. It takes them by value because it moves their
// lists into the result.
std::shared_ptr<const CheckResults> make_immutable_check_results(ImmutableCheckFacts facts) {
  immutable::ShareMap ids;  // server ids, for happiness
  std::set<Bytes> hosts;
  merva::ShareMap sharemap;
  for (auto& [shnum, servers] : facts.sharemap) {
    for (const auto& server : servers) {
      // The ids are collected before the server list is moved into `sharemap` below. Being sets,
      // they count a server once per share and, in `hosts`, once overall.
      ids[shnum].insert(server->get_serverid());
      hosts.insert(server->get_serverid());
    }
    sharemap.emplace(shnum, std::move(servers));
  }
  // Counts distinct shares that have at least one server; a share number with an empty server list
  // makes no entry in `ids`.
  const std::uint64_t good = ids.size();
  // With k = 3, n = 10 and 7 good shares, the file is recoverable but not healthy, and counts as
  // one recoverable version and no unrecoverable one.
  const bool recoverable = good >= facts.k;
  // Both sizes are taken before the lists are moved. Read inside the initializer, after the move
  // in the preceding field, they could come out as 0.
  const std::uint64_t corrupt_count = facts.corrupt.size();
  const std::uint64_t incompatible_count = facts.incompatible.size();
  return std::make_shared<const CheckResults>(CheckResultsFields{
      .uri = std::move(facts.uri),
      .storage_index = std::move(facts.storage_index),
      .healthy = good >= facts.n,
      .recoverable = recoverable,
      .count_happiness = servers_of_happiness(ids),
      .count_shares_needed = facts.k,
      .count_shares_expected = facts.n,
      .count_shares_good = good,
      .count_good_share_hosts = hosts.size(),
      .count_recoverable_versions = recoverable ? 1u : 0u,
      .count_unrecoverable_versions = recoverable ? 0u : 1u,
      .servers_responding = std::move(facts.servers_responding),
      .sharemap = std::move(sharemap),
      .count_wrong_shares = 0,
      .list_corrupt_shares = std::move(facts.corrupt),
      .count_corrupt_shares = corrupt_count,
      .list_incompatible_shares = std::move(facts.incompatible),
      .count_incompatible_shares = incompatible_count,
      .summary = std::move(facts.summary),
      .report = std::move(facts.report),
      .share_problems = {},
      .servermap = nullptr,
  });
}

}  // namespace merva::immutable
