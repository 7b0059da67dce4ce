// Assisted upload, the client's side: see assisted_uploader.hpp.
#include "node/immutable/assisted_uploader.hpp"

#include <algorithm>
#include <utility>

#include "node/core/errors.hpp"
#include "node/core/hashtree.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/core/uri_extension.hpp"
#include "node/immutable/happinessutil.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/base32.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"

namespace merva::immutable {
namespace {

// Uploads a file through a helper that pulls the ciphertext and reports back where the shares
// went. The uploader asks the helper about a storage index and, if the ciphertext is wanted,
// passes it a remote reader. Reader and uploader share one hasher over a single forward stream, so
// the bytes are hashed in file order whether the helper fetched them, skipped them or left them
// unread. Once the helper is done, the rest of the file is hashed and the reported results are
// compared with the client's own hashes and parameters. A verify cap is built after that
// comparison has passed.
constexpr const char* ASSISTED_UPLOAD_FACILITY = "merva.upload";

// The most ciphertext one read_encrypted answer carries, whatever the
// helper asks for: a request is never allowed to size an allocation.
constexpr std::uint64_t MAX_READ = 1 << 20;

std::uint64_t total_size(const std::vector<Bytes>& pieces) {
  std::uint64_t n = 0;
  for (const Bytes& p : pieces) n += p.size();
  return n;
}


// Marks a reader busy for one call: the encrypting uploadable runs one
// stream, so calls from a helper that overlap are refused, not interleaved.
class BusyGuard {
 public:
  explicit BusyGuard(bool& busy) : busy_(busy) {
    // Throwing from the constructor means the destructor does not run, so a refused call leaves
    // the flag of the call in progress set.
    if (busy_) throw std::runtime_error("ciphertext reads must not overlap");
    busy_ = true;
  }
  ~BusyGuard() { busy_ = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  bool& busy_;
};

// A server the broker does not know: it only names its id.
class StubServer final : public IServer {
 public:
  explicit StubServer(Bytes id) : id_(std::move(id)) {}
  std::string get_nickname() const override { return "?"; }
  std::string get_name() const override { return to_text(util::b2a(id_)).substr(0, 8); }
  std::string get_longname() const override { return to_text(util::b2a(id_)); }
  Bytes get_serverid() const override { return id_; }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return false; }
  // There is no connection behind a stub, so code that takes a server from the upload results must
  // expect null here.
  std::shared_ptr<IStorageServer> get_storage_server() const override { return nullptr; }
  Bytes get_lease_seed() const override { return id_; }
  std::optional<VersionMessage> get_version() const override { return std::nullopt; }

 private:
  Bytes id_;
};

}  // namespace

// --- CrypttextHasher -----------------------------------------------------------

struct CrypttextHasher::State {
  // Two hashes run side by side: this one over the whole ciphertext, the other restarted at each
  // segment boundary.
  util::SHA256dHasher file = util::crypttext_hasher();
  util::SHA256dHasher segment = util::crypttext_segment_hasher();
  // 0 means not yet known. It must be set before feed runs: with 0, feed would take 0 bytes per
  // round, find the segment full and add hashes without end.
  std::uint64_t segment_size = 0;
  // Below segment_size between calls, since feed closes a segment as soon as it is full.
  std::uint64_t in_segment = 0;
  std::vector<Bytes> segment_hashes;
  bool busy = false;

  // Pool thread; one call at a time.
  void feed(BytesView data) {
    file.update(data);
    // Pieces need not line up with segments. With a segment size of 4, pieces of 6 and 3 bytes are
    // taken as 4, 2, 2 and 1: two segment hashes are stored and in_segment ends at 1, left for
    // finish to close.
    while (!data.empty()) {
      const std::uint64_t take = std::min<std::uint64_t>(data.size(), segment_size - in_segment);
      segment.update(data.first(take));
      in_segment += take;
      data = data.subspan(take);
      if (in_segment == segment_size) {
        segment_hashes.push_back(segment.digest());
        segment = util::crypttext_segment_hasher();
        in_segment = 0;
      }
    }
  }
};

CrypttextHasher::CrypttextHasher(std::shared_ptr<IEncryptedUploadable> source)
    : source_(std::move(source)), state_(std::make_shared<State>()) {}

void CrypttextHasher::set_upload_status(std::shared_ptr<IUploadStatus> upload_status) {
  source_->set_upload_status(std::move(upload_status));
}

Deferred<std::uint64_t> CrypttextHasher::get_size() { return source_->get_size(); }

// Also records the segment size, which hash and finish rely on. Zero is refused because feed could
// not advance with it.
Deferred<EncodingParameters> CrypttextHasher::get_all_encoding_parameters() {
  EncodingParameters params = co_await source_->get_all_encoding_parameters();
  if (params.segment_size == 0) {
    throw util::AssertionError("CrypttextHasher: the segment size must not be 0");
  }
  state_->segment_size = params.segment_size;
  co_return params;
}

Deferred<Bytes> CrypttextHasher::get_storage_index() { return source_->get_storage_index(); }

// Hashes the pieces on the thread pool. The job holds its own references to the state and the
// pieces, so both outlive it even if the hasher is released meanwhile. Callers must wait for it
// before reading on or moving the pieces away, because feed has to see the bytes in file order.
Deferred<void> CrypttextHasher::hash(std::shared_ptr<std::vector<Bytes>> pieces) {
  if (state_->segment_size == 0) co_await get_all_encoding_parameters();
  // Named, not a temporary of the co_await expression (which GCC 12 may
  // destroy twice).
  auto job = [state = state_, pieces]() {
    for (const Bytes& piece : *pieces) state->feed(piece);
  };
  co_await util::defer_to_thread(std::move(job));
}

Deferred<std::vector<Bytes>> CrypttextHasher::read_encrypted(std::uint64_t length,
                                                             bool hash_only) {
  // Keeps the hasher alive while the coroutine is suspended.
  auto self = shared_from_this();
  // The digests have been taken by then, so further bytes would be missing from them.
  if (hashes_) throw std::logic_error("CrypttextHasher: read after the hashes were finished");
  // Held across the waits below, until the bytes are both read and hashed; a second read in that
  // time throws.
  BusyGuard busy(state_->busy);
  if (!hash_only) {
    std::vector<Bytes> read = co_await source_->read_encrypted(length, false);
    auto pieces = std::make_shared<std::vector<Bytes>>(std::move(read));
    position_ += total_size(*pieces);
    co_await hash(pieces);
    co_return std::move(*pieces);
  }
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const std::uint64_t want = std::min(remaining, HASH_ONLY_PIECE);
    // The source is asked for real bytes even on a hash-only read, because they must be hashed
    // here. A length of 2.5 MiB is fetched as 1, 1 and 0.5 MiB, so one piece at a time is in
    // memory.
    std::vector<Bytes> read = co_await source_->read_encrypted(want, false);
    auto pieces = std::make_shared<std::vector<Bytes>>(std::move(read));
    const std::uint64_t got = total_size(*pieces);
    position_ += got;
    co_await hash(pieces);
    remaining -= want;
    if (got < want) break;  // the end of the file
  }
  co_return std::vector<Bytes>{};
}

// Reads what is left, then closes both hashes and keeps the result for later calls. Each read
// takes the busy flag for itself, so finish must not be called while another read is running.
Deferred<CrypttextHashes> CrypttextHasher::finish() {
  auto self = shared_from_this();
  if (hashes_) co_return *hashes_;
  const std::uint64_t size = co_await get_size();
  co_await get_all_encoding_parameters();
  while (position_ < size) {
    const std::uint64_t before = position_;
    co_await read_encrypted(std::min(size - position_, HASH_ONLY_PIECE), true);
    // A source that has run dry would otherwise keep this loop going forever.
    if (position_ == before) {
      throw std::runtime_error("the file ended after " + std::to_string(position_) +
                               " bytes of the " + std::to_string(size) + " it announced");
    }
  }
  // The loop ends at or beyond size, so this catches a source that gave more than it announced.
  if (position_ != size) {
    throw std::runtime_error("the file gave " + std::to_string(position_) +
                             " bytes of ciphertext, not the " + std::to_string(size) +
                             " it announced");
  }
  {
    // The job takes digests from the state that reads write to, so reads are refused until it is
    // done.
    BusyGuard busy(state_->busy);
    auto job = [state = state_]() {
      // Closes a short last segment: 9 bytes with a segment size of 4 give two full segments and a
      // third of 1 byte. A file that ends on a segment boundary adds nothing here.
      if (state->in_segment > 0) {
        state->segment_hashes.push_back(state->segment.digest());
        state->in_segment = 0;
      }
      return CrypttextHashes{state->file.digest(), HashTree(state->segment_hashes)[0]};
    };
    hashes_ = co_await util::defer_to_thread(std::move(job));
  }
  // Carries out a close that was asked for before the hashes were ready.
  if (close_wanted_ && !closed_) {
    closed_ = true;
    source_->close();
  }
  co_return *hashes_;
}

// May be called repeatedly; the source is closed once. Before finish has succeeded the request is
// just remembered, so a helper closing its reader does not cut off the client's own hashing.
void CrypttextHasher::close() {
  if (closed_) return;
  if (!hashes_) {
    // The hashes still need the rest of the file.
    close_wanted_ = true;
    return;
  }
  closed_ = true;
  source_->close();
}

// --- RemoteEncryptedUploadable ---------------------------------------------------

RemoteEncryptedUploadable::RemoteEncryptedUploadable(std::shared_ptr<CrypttextHasher> source,
                                                     std::shared_ptr<UploadStatus> upload_status)
    : Referenceable(&RIEncryptedUploadable()),
      source_(std::move(source)),
      status_(std::move(upload_status)) {
  HelperUploadResults::register_helper_protocol();
  // The handlers capture a plain this. Those that wait take self first, so the object survives
  // until their answer is made, even if other references go away.
  serve("get_size", [this](rpc::Payload&) -> Deferred<rpc::Payload> {
    auto self = shared_from_this();
    const std::uint64_t size = co_await get_size();
    co_return rpc::Payload(Value(size));
  });
  serve("get_all_encoding_parameters", [this](rpc::Payload&) -> Deferred<rpc::Payload> {
    auto self = shared_from_this();
    const EncodingParameters p = co_await get_all_encoding_parameters();
    // The helper gets these by position: k, happy, n, segment size. The order is part of the
    // protocol.
    co_return rpc::Payload(Value::tuple({Value(std::uint64_t{p.k}), Value(std::uint64_t{p.happy}),
                                         Value(std::uint64_t{p.n}), Value(p.segment_size)}));
  });
  serve("read_encrypted", [this](rpc::Payload& args) -> Deferred<rpc::Payload> {
    auto self = shared_from_this();
    const Value::List& a = args.value.items();
    std::vector<Bytes> pieces = co_await read_encrypted(a[0].as_uint64(), a[1].as_uint64());
    Value::List items;
    for (Bytes& piece : pieces) items.emplace_back(std::move(piece));
    co_return rpc::Payload(Value::list(std::move(items)));
  });
  serve("get_crypttext_hashes", [this](rpc::Payload&) -> Deferred<rpc::Payload> {
    auto self = shared_from_this();
    CrypttextHashes hashes = co_await get_crypttext_hashes();
    co_return rpc::Payload(Value::tuple(
        {Value(std::move(hashes.crypttext_hash)), Value(std::move(hashes.crypttext_root_hash))}));
  });
  serve("close", [this](rpc::Payload&) {
    close();
    return succeed(rpc::Payload(Value()));
  });
}

Deferred<std::uint64_t> RemoteEncryptedUploadable::get_size() {
  if (!size_) size_ = co_await source_->get_size();
  co_return *size_;
}

Deferred<EncodingParameters> RemoteEncryptedUploadable::get_all_encoding_parameters() {
  return source_->get_all_encoding_parameters();
}

// Serves the ciphertext from offset on, possibly less than was asked. With position 1000 and size
// 5000, a request for 10000 bytes at 3000 hashes and drops 2000 bytes, then returns at most the
// 2000 left. At offset 7000 the skip stops at 5000 and the answer is empty.
Deferred<std::vector<Bytes>> RemoteEncryptedUploadable::read_encrypted(std::uint64_t offset,
                                                                       std::uint64_t length) {
  util::msg("remote_read_encrypted(%(start)d-%(end)d)",
            {{"start", offset}, {"end", offset + std::min(length, UINT64_MAX - offset)}},
            {.level = util::LogLevel::NOISY, .facility = ASSISTED_UPLOAD_FACILITY});
  if (offset < position_) {
    throw std::invalid_argument("read_encrypted at " + std::to_string(offset) +
                                " lies before the position " + std::to_string(position_) +
                                ": reads go forward only");
  }
  const std::uint64_t size = co_await get_size();
  if (offset > position_) {
    util::msg("remote_read_encrypted skipping ahead from %(from)d to %(to)d, skip=%(skip)d",
              {{"from", position_}, {"to", offset}, {"skip", offset - position_}},
              {.level = util::LogLevel::UNUSUAL, .facility = ASSISTED_UPLOAD_FACILITY});
    // Skipped bytes still go through the hasher, as the hashes cover the whole file. The target is
    // capped at size so the skip does not run past the end.
    co_await source_->read_encrypted(std::min(offset, size) - position_, true);
    // Taken from the hasher rather than set to offset, since the skip may stop earlier at the end
    // of the file.
    position_ = source_->position();
  }
  const std::uint64_t left = size > position_ ? size - position_ : 0;
  std::vector<Bytes> pieces =
      co_await source_->read_encrypted(std::min(std::min(length, left), MAX_READ), false);
  const std::uint64_t got = total_size(pieces);
  // Advances by what was delivered, so the next request has to start at or after the end of this
  // answer. bytes_sent_ leaves skipped bytes out.
  position_ += got;
  bytes_sent_ += got;
  co_return pieces;
}

// Finishing reads the rest of the file, so position_ moves to its end and the helper can fetch no
// more ciphertext afterwards.
Deferred<CrypttextHashes> RemoteEncryptedUploadable::get_crypttext_hashes() {
  CrypttextHashes hashes = co_await source_->finish();
  position_ = source_->position();
  co_return hashes;
}

void RemoteEncryptedUploadable::close() { source_->close(); }

// --- Checking the helper's results ------------------------------------------------

namespace {

// Being noreturn, it lets the checks below go on to use a pointer after the branch that found it
// null.
[[noreturn]] void mismatch(const std::string& what) {
  throw HelperResultsError("the upload helper's results do not fit this file: " + what);
}

std::uint64_t ueb_integer(const ValueMap& ueb, std::string_view key) {
  const Value* v = ueb.find(Value(key));
  // The range is tested in 128 bits before narrowing, so a negative or oversized number is refused
  // instead of wrapping into a plausible count.
  if (v == nullptr || !v->is_integer() || v->as_int128() < 0 ||
      v->as_int128() > Int128(UINT64_MAX)) {
    mismatch("its URI extension block has no integer " + std::string(key));
  }
  return v->as_uint64();
}

// The reference points into ueb, which must outlive its use.
const Bytes& ueb_bytes(const ValueMap& ueb, std::string_view key) {
  const Value* v = ueb.find(Value(key));
  if (v == nullptr || !v->is_bytes()) mismatch("its URI extension block has no " + std::string(key));
  return v->as_bytes();
}

void expect_equal(std::string_view key, std::uint64_t theirs, std::uint64_t ours) {
  if (theirs != ours) {
    mismatch(std::string(key) + " is " + std::to_string(theirs) + " where this upload has " +
             std::to_string(ours));
  }
}

// Converts the block to the form pack_extension takes. Unknown keys are carried along, because the
// reported hash covers the whole block and leaving one out would change it. A value that fits
// neither form is refused, not skipped.
UEBData ueb_data_of(const ValueMap& ueb) {
  UEBData data;
  for (const auto& [key, value] : ueb) {
    if (!key.is_text()) mismatch("its URI extension block has a key that is not text");
    if (value.is_bytes()) {
      data[key.as_text()] = value.as_bytes();
    } else if (value.is_integer() && value.as_int128() >= 0 &&
               value.as_int128() <= Int128(UINT64_MAX)) {
      data[key.as_text()] = value.as_uint64();
    } else {
      mismatch("its URI extension block's " + key.as_text() + " is neither bytes nor a count");
    }
  }
  return data;
}

}  // namespace

void check_helper_results(const HelperUploadResults& results, const CrypttextHashes& own,
                          const EncodingParameters& params, std::uint64_t size) {
  // Both are optional and are dereferenced below, and the hash is needed again for the verify cap.
  if (!results.uri_extension_data || !results.uri_extension_hash) {
    mismatch("they carry no URI extension block");
  }
  const ValueMap& ueb = *results.uri_extension_data;
  expect_equal("needed_shares", ueb_integer(ueb, "needed_shares"), params.k);
  expect_equal("total_shares", ueb_integer(ueb, "total_shares"), params.n);
  expect_equal("segment_size", ueb_integer(ueb, "segment_size"), params.segment_size);
  expect_equal("size", ueb_integer(ueb, "size"), size);
  if (ueb_bytes(ueb, "crypttext_hash") != own.crypttext_hash) {
    mismatch("its crypttext_hash is not the hash of this file's ciphertext");
  }
  if (ueb_bytes(ueb, "crypttext_root_hash") != own.crypttext_root_hash) {
    mismatch("its crypttext_root_hash is not the root of this file's ciphertext hash tree");
  }
  Bytes packed;
  try {
    // Packing the block again ties the fields compared above to the reported hash, the one value
    // of the block that enters the verify cap. The catch turns a packing failure into a mismatch;
    // errors from ueb_data_of are of another type and pass through unchanged.
    packed = pack_extension(ueb_data_of(ueb));
  } catch (const std::invalid_argument&) {
    mismatch("its URI extension block cannot be packed");
  }
  if (util::uri_extension_hash(packed) != *results.uri_extension_hash) {
    mismatch("the URI extension hash it reports is not the hash of its URI extension block");
  }

  // Merges both reports into share number to server ids. Share map {0: A} with server map {A: 0,
  // B: 1} gives {0: A, 1: B}; a placement named in both counts once.
  ShareMap placed;
  // A share map in the older form is left out, so the server map alone has to reach the threshold.
  if (!results.sharemap_in_older_form) {
    for (const auto& [shnum, ids] : results.sharemap) {
      // Valid share numbers run from 0 to n - 1. Others are ignored, so they cannot raise the
      // happiness.
      if (shnum < params.n) placed[shnum].insert(ids.begin(), ids.end());
    }
  }
  for (const auto& [id, shares] : results.servermap) {
    for (ShareNumber shnum : shares) {
      if (shnum < params.n) placed[shnum].insert(id);
    }
  }
  const std::uint64_t happiness = servers_of_happiness(placed);
  // Too few servers is reported as UploadUnhappinessError, apart from the HelperResultsError of
  // the checks above.
  if (happiness < params.happy) {
    throw UploadUnhappinessError(
        "the upload helper reports shares of this file on " + std::to_string(happiness) +
        " servers of happiness, fewer than this upload's threshold of " +
        std::to_string(params.happy));
  }
}

// --- AssistedUploader --------------------------------------------------------------

AssistedUploader::AssistedUploader(std::shared_ptr<rpc::RemoteReference> helper,
                                   std::shared_ptr<IStorageBroker> storage_broker)
    : helper_(std::move(helper)),
      storage_broker_(std::move(storage_broker)),
      logger_(ASSISTED_UPLOAD_FACILITY) {
  HelperUploadResults::register_helper_protocol();
  logger_.log("AssistedUploader starting");
  status_->set_helper(true);
  status_->set_active(true);
}

double AssistedUploader::now() const { return util::EventLoop::current().seconds(); }

// Stores the storage index that run reads, and marks the status inactive whether run returns or
// throws. The exception itself goes on to the caller.
Deferred<std::shared_ptr<UploadResults>> AssistedUploader::start(
    std::shared_ptr<IEncryptedUploadable> encrypted, Bytes storage_index) {
  auto self = shared_from_this();
  storage_index_ = std::move(storage_index);
  std::shared_ptr<UploadResults> results;
  try {
    results = co_await run(std::move(encrypted));
  } catch (...) {
    status_->set_active(false);
    throw;
  }
  status_->set_active(false);
  co_return results;
}

// Finds the broker's server for an id, or makes a stub. The map keeps known servers as well as
// stubs, so an id gives the same object throughout one upload and the share map and server map of
// the results agree on it.
std::shared_ptr<IServer> AssistedUploader::server_for(const Bytes& serverid) {
  if (auto known = stub_servers_.find(serverid); known != stub_servers_.end()) {
    return known->second;
  }
  std::shared_ptr<IServer> server;
  for (const auto& s : storage_broker_->get_known_servers()) {
    if (s->get_serverid() == serverid) server = s;
  }
  if (!server) server = std::make_shared<StubServer>(serverid);
  stub_servers_[serverid] = server;
  return server;
}

Deferred<std::shared_ptr<UploadResults>> AssistedUploader::run(
    std::shared_ptr<IEncryptedUploadable> encrypted) {
  started_ = now();
  // Shared by the remote reader and the finish call below, so bytes the helper pulls are not
  // encrypted a second time for hashing.
  auto hasher = std::make_shared<CrypttextHasher>(std::move(encrypted));
  hasher->set_upload_status(status_);
  const std::uint64_t size = co_await hasher->get_size();
  status_->set_size(size);
  // Fetched before the helper is contacted; this also gives the hasher its segment size ahead of
  // the first read.
  const EncodingParameters params = co_await hasher->get_all_encoding_parameters();

  const double storage_index_elapsed = now() - started_;
  const std::string si = to_text(util::b2a(storage_index_));
  logger_.log("contacting helper for SI %(si)s..", {{"si", si}});
  status_->set_status("Contacting Helper");
  const double contacting = now();
  Value::List upload_chk_args;
  upload_chk_args.emplace_back(storage_index_);
  rpc::Payload answer =
      co_await helper_->call("upload_chk", rpc::Payload(Value::list(std::move(upload_chk_args))));
  const double contacting_elapsed = now() - contacting;

  const Value::List& pair = answer.value.items();
  HelperUploadResults helper_results;
  // The answer is a pair of results and an upload object. None in second place means the helper
  // needs no ciphertext, and the results are already in first place.
  if (!pair.at(1).is_none()) {
    logger_.log("helper says we need to upload");
    status_->set_status("Uploading Ciphertext");
    std::shared_ptr<rpc::RemoteReference> upload_helper = answer.remote(pair[1]);
    auto reader = std::make_shared<RemoteEncryptedUploadable>(hasher, status_);
    // Fills the reader's cached size before the helper can call it.
    co_await reader->get_size();
    rpc::Payload args;
    Value::List upload_args;
    upload_args.push_back(args.add(reader));
    args.value = Value::list(std::move(upload_args));
    // While this call is pending the helper calls back into reader for the ciphertext, so the wait
    // lasts for the whole transfer.
    rpc::Payload done = co_await upload_helper->call("upload", std::move(args));
    helper_results = HelperUploadResults::from_value(done.value);
  } else {
    logger_.log("helper says file is already uploaded");
    status_->set_progress(1, 1.0);
    helper_results = HelperUploadResults::from_value(pair.at(0));
  }

  logger_.log("upload finished, building readcap");
  status_->set_status("Building Readcap");
  // Every byte of ciphertext is hashed before the results are believed, also
  // when the helper needed none of it.
  const CrypttextHashes own = co_await hasher->finish();
  // Throws before any cap is built, so the uri_extension_hash dereferenced next is known to be
  // present.
  check_helper_results(helper_results, own, params, size);

  CHKFileVerifierURI verifycap(storage_index_, *helper_results.uri_extension_hash, params.k,
                               params.n, size);
  UploadResultsFields fields;
  fields.timings["storage_index"] = storage_index_elapsed;
  fields.timings["contacting_helper"] = contacting_elapsed;
  for (const auto& [name, seconds] : helper_results.timings) {
    // The helper's "total" is renamed so that the client's own total, set below, does not
    // overwrite it.
    fields.timings[name == "total" ? "helper_total" : name] = seconds;
  }
  fields.timings["total"] = now() - started_;
  if (!helper_results.sharemap_in_older_form) {
    // Makes the map present even when the helper lists no shares; the older form leaves it absent
    // instead, so the two cases can be told apart.
    fields.sharemap.emplace();
    for (const auto& [shnum, ids] : helper_results.sharemap) {
      for (const Bytes& id : ids) (*fields.sharemap)[shnum].insert(server_for(id));
    }
  } else {
    fields.sharemap = std::nullopt;
  }
  for (const auto& [id, shares] : helper_results.servermap) {
    fields.servermap[server_for(id)] = shares;
  }
  fields.file_size = size;
  fields.ciphertext_fetched = helper_results.ciphertext_fetched;
  // A count the helper did not report becomes 0.
  fields.preexisting_shares = helper_results.preexisting_shares.value_or(0);
  fields.pushed_shares = helper_results.pushed_shares.value_or(0);
  fields.uri_extension_data = helper_results.uri_extension_data;
  fields.uri_extension_hash = helper_results.uri_extension_hash;
  fields.verifycapstr = verifycap.to_string();
  auto results = std::make_shared<UploadResults>(std::move(fields));
  status_->set_status("Finished");
  status_->set_results(results);
  co_return results;
}

}  // namespace merva::immutable
