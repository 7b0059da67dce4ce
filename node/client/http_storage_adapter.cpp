// The HTTPS storage adapter; see http_storage_adapter.hpp.
#include "node/client/http_storage_adapter.hpp"

#include <openssl/rand.h>

#include "node/core/remote_interfaces.hpp"
#include "node/rpc/remote.hpp"
#include "node/storage/common.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/waiters.hpp"

namespace merva::client {

namespace {

// Used as both the message and the single argument of the BadWriteEnablerError made in
// slot_testv_and_readv_and_writev.
constexpr std::string_view UNAUTHORIZED_WRITE =
    "Unauthorized write, possibly you passed the wrong write enabler?";

Bytes random_upload_secret() {
  Bytes out(20);
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("no random bytes for an upload secret");
  }
  return out;
}

// Turns a view into owned bytes, so that a request can outlast the caller's buffer.
Bytes copy(BytesView v) { return Bytes(v.begin(), v.end()); }

// The ClientException inside `failure`, or null.
const storage::ClientException* client_exception(const std::exception_ptr& failure,
                                                 std::exception_ptr& keep) {
  // The returned pointer refers to an object owned by the exception, so the caller must hold on to
  // `keep` for as long as it uses the pointer.
  keep = failure;
  try {
    std::rethrow_exception(failure);
  } catch (const storage::ClientException& e) {
    return &e;
  } catch (...) {
    // Other exception types are not lost here: the caller still has `failure` and can rethrow it.
    return nullptr;
  }
}

// Several calls below treat a 404 as "no such share here" rather than as an error, and this is
// their common test.
bool is_not_found(const std::exception_ptr& failure) {
  std::exception_ptr keep;
  const auto* e = client_exception(failure, keep);
  return e != nullptr && e->code() == 404;
}

// The length of the UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(BytesView s, std::size_t i) {
  // The caller guarantees i < s.size(). The lead byte fixes the length n, the smallest code point
  // that needs that length, and the first payload bits.
  std::uint8_t c = s[i];
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t min;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  // Tested before the loop, which would otherwise read past the end of a sequence cut short.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Refuses overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, below the
  // minimum 0x80 for two bytes; ED A0 80 decodes to 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Gives valid UTF-8 for any input: good sequences are copied whole and each bad byte becomes a
// four-character escape. The bytes 61 FF 62 come out as a\xffb.
std::string reason_text(BytesView reason) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(reason.size());
  for (std::size_t i = 0; i < reason.size();) {
    if (std::size_t n = utf8_sequence(reason, i); n > 0) {
      out.append(reinterpret_cast<const char*>(reason.data() + i), n);
      i += n;
    } else {
      out += "\\x";
      out += HEX[reason[i] >> 4];
      out += HEX[reason[i] & 0x0F];
      // Only the one bad byte is skipped, so decoding picks up again at the next one: E2 41 gives
      // \xe2 followed by A.
      ++i;
    }
  }
  return out;
}

// Gives an HTTP failure the shape of an RPC one, with the arguments (code, message, body). An
// absent message or body becomes an empty Value, so the tuple keeps three places.
std::exception_ptr as_remote_failure(const storage::ClientException& e) {
  return std::make_exception_ptr(
      rpc::RemoteException("ClientException", e.what(),
                           Value::tuple({Value(static_cast<std::int64_t>(e.code())),
                                         e.message() ? Value(*e.message()) : Value(),
                                         e.body() ? Value(*e.body()) : Value()})));
}

// --- _FakeRemoteReference ----------------------------------------------------------

Deferred<Value> _FakeRemoteReference::call_remote(std::string_view operation,
                                                  std::vector<Value> args) {
  // A local copy keeps the object alive through this call even if the reference itself goes away
  // meanwhile.
  auto object = local_object_;
  // An exception thrown directly by check_call or invoke becomes a failed Deferred, so callers
  // have one way of receiving errors and the translation below covers those too.
  Deferred<Value> result = [&] {
    try {
      object->remote_interface().check_call(operation, args);
      return object->invoke(operation, args);
    } catch (...) {
      return fail<Value>(std::current_exception());
    }
  }();
  // Results pass through unchanged. Of the failures, only a ClientException is translated; others
  // go on as they are.
  return result.then([](Value v) { return v; },
                     [](std::exception_ptr failure) -> Value {
                       std::exception_ptr keep;
                       if (const auto* e = client_exception(failure, keep)) {
                         std::rethrow_exception(as_remote_failure(*e));
                       }
                       std::rethrow_exception(failure);
                     });
}

// --- _HTTPBucketWriter -------------------------------------------------------------

_HTTPBucketWriter::_HTTPBucketWriter(util::EventLoop& loop,
                                     std::shared_ptr<storage::StorageClient> client,
                                     Bytes storage_index, ShareNumber share_number,
                                     Bytes upload_secret)
    : loop_(loop),
      client_(std::move(client)),
      storage_index_(std::move(storage_index)),
      share_number_(share_number),
      upload_secret_(std::move(upload_secret)) {}

const rpc::RemoteInterface& _HTTPBucketWriter::remote_interface() const { return RIBucketWriter(); }

// Reached through call_remote, which has already checked the operation and its arguments against
// the interface. That is why the last case needs no test of its own.
Deferred<Value> _HTTPBucketWriter::invoke(std::string_view operation, std::vector<Value>& args) {
  // Adapts a Deferred without a result to the empty Value that an RPC caller gets.
  auto none = [](auto d) { return d.then([] { return Value(); }); };
  // The arguments are this call's own: the share data moves on, uncopied
  // (in memory or still in its source).
  if (operation == "write") {
    Value& data = args.at(1);
    WriteData moved =
        data.is_sourced() ? WriteData(data.as_sourced()) : WriteData(std::move(data.as_bytes()));
    return none(write(args.at(0).as_uint64(), std::move(moved)));
  }
  if (operation == "close") return none(close());
  return none(abort());  // the only other operation of the interface
}

std::string _HTTPBucketWriter::describe() const {
  return "share " + std::to_string(share_number_) + " of " +
         storage::si_to_human_readable(storage_index_);
}

// Sends one chunk at a time and queues the rest. in_flight_ counts both kinds: after three quick
// writes it is 3, with one sent and two queued. The first failure is kept, and later writes fail
// with it at once without reaching the server.
Deferred<void> _HTTPBucketWriter::write(std::uint64_t offset, WriteData data) {
  if (failure_) return fail<void>(failure_);
  ++in_flight_;
  if (!sending_) return send(offset, std::move(data));
  Deferred<void> done;
  // The caller gets `done` now; write_settled or drop_queued completes it later.
  queued_.push_back(Queued{offset, std::move(data), done});
  return done;
}

Deferred<void> _HTTPBucketWriter::send(std::uint64_t offset, WriteData data) {
  sending_ = true;
  // The callbacks hold the writer weakly, so an outstanding request does not keep it alive. If it
  // is gone, the caller of this write still gets the outcome.
  std::weak_ptr<_HTTPBucketWriter> weak = weak_from_this();
  return client_
      .write_share_chunk(storage_index_, share_number_, upload_secret_, offset, std::move(data))
      .then(
          [weak](storage::UploadProgress progress) {
            if (auto self = weak.lock()) {
              // Must be set before write_settled, which may wake a waiting close(), and close()
              // decides by this flag.
              if (progress.finished) self->finished_ = true;
              self->write_settled(nullptr);
            }
          },
          [weak](std::exception_ptr failure) {
            if (auto self = weak.lock()) self->write_settled(failure);
            // Rethrown so that this write's own caller sees the failure as well as the writer's
            // bookkeeping.
            std::rethrow_exception(failure);
          });
}

// Runs once for each chunk that was sent. It either starts the next queued chunk or, after a
// failure, fails the whole queue, and then wakes the waiters if nothing is left.
void _HTTPBucketWriter::write_settled(std::exception_ptr failure) {
  sending_ = false;
  --in_flight_;
  // Keeps the first failure, the one that later writes report.
  if (failure && !failure_) failure_ = failure;
  if (failure_) {
    drop_queued(failure_);
  } else if (!queued_.empty()) {
    Queued next = std::move(queued_.front());
    // Removed before the send, so that a send settling at once finds the queue already moved on
    // and does not send this chunk again.
    queued_.pop_front();
    (void)send(next.offset, std::move(next.data))
        .then([done = next.done]() mutable { done.callback(); },
              [done = next.done](std::exception_ptr why) mutable { done.errback(why); });
  }
  // Checked last, because drop_queued above may have brought the count to zero. With a chunk sent
  // and two queued, a failure takes it from 3 to 2 and then to 0.
  if (in_flight_ == 0) util::fire_waiters(settled_waiters_);
}

// Fails the writes that have not been sent. The queue is emptied and the count lowered before any
// errback runs, so code called from there sees a consistent writer.
void _HTTPBucketWriter::drop_queued(std::exception_ptr why) {
  std::deque<Queued> dropped = std::move(queued_);
  queued_.clear();
  in_flight_ -= dropped.size();
  for (Queued& q : dropped) q.done.errback(why);
}

// Fires when nothing is sent or queued, whether the writes succeeded or failed; callers have to
// look at the outcome themselves.
Deferred<void> _HTTPBucketWriter::writes_settled() {
  if (in_flight_ == 0) return succeed();
  Deferred<void> d;
  settled_waiters_.push_back(d);
  return d;
}

Deferred<void> _HTTPBucketWriter::close() {
  // The server has already reported the share complete, so there is nothing to wait for.
  if (finished_) co_return;
  // Holds the writer across the wait below, since the send callbacks have only weak references to
  // it.
  auto self = shared_from_this();
  try {
    // The wait is bounded, so a server that never answers cannot hang the upload. A failed write
    // counts as settled too and leads to the finished_ check below.
    co_await util::timeout_call(loop_, writes_settled(), CLOSE_TIMEOUT);
  } catch (const util::TimeoutError&) {
    throw std::runtime_error(describe() + ": no completion report from the server within " +
                             std::to_string(static_cast<int>(CLOSE_TIMEOUT)) + " s of close");
  }
  if (!finished_) {
    // Every write was answered and none completed the share: more waiting
    // cannot help, and success would report a share the server does not hold.
    throw std::runtime_error(describe() + ": closed before the server reported the share complete");
  }
}

Deferred<void> _HTTPBucketWriter::abort() {
  // The queue goes first, so that no waiting chunk is sent after the abort request. A chunk
  // already sent is not recalled and stays counted until it is answered.
  drop_queued(std::make_exception_ptr(std::runtime_error(describe() + ": upload aborted")));
  if (in_flight_ == 0) util::fire_waiters(settled_waiters_);
  return client_.abort_upload(storage_index_, share_number_, upload_secret_);
}

// --- _HTTPBucketReader -------------------------------------------------------------

_HTTPBucketReader::_HTTPBucketReader(std::shared_ptr<storage::StorageClient> client,
                                     Bytes storage_index, ShareNumber share_number)
    : client_(client),
      immutables_(std::move(client)),
      storage_index_(std::move(storage_index)),
      share_number_(share_number) {}

const rpc::RemoteInterface& _HTTPBucketReader::remote_interface() const { return RIBucketReader(); }

// As in the writer, call_remote has checked the operation, so whatever is not "read" is the
// corruption report.
Deferred<Value> _HTTPBucketReader::invoke(std::string_view operation, std::vector<Value>& args) {
  if (operation == "read") {
    return read(args.at(0).as_uint64(), args.at(1).as_uint64()).then([](Bytes b) {
      return Value(std::move(b));
    });
  }
  return advise_corrupt_share(args.at(0).as_bytes()).then([] { return Value(); });
}

Deferred<Bytes> _HTTPBucketReader::read(std::uint64_t offset, std::uint64_t length) {
  // HTTPS cannot ask for 0 bytes; the RPC server answers them with nothing.
  if (length == 0) return succeed(Bytes());
  return immutables_.read_share_chunk(storage_index_, share_number_, offset, length);
}

// The reason may be arbitrary bytes, so it is turned into valid text first. A 404 counts as
// success: the server no longer has the share being reported.
Deferred<void> _HTTPBucketReader::advise_corrupt_share(Bytes reason) {
  return immutables_.advise_corrupt_share(storage_index_, share_number_, reason_text(reason))
      .then([] {},
            [](std::exception_ptr failure) {
              if (!is_not_found(failure)) std::rethrow_exception(failure);
            });
}

// --- _HTTPStorageServer ------------------------------------------------------------

_HTTPStorageServer::_HTTPStorageServer(util::EventLoop& loop,
                                       std::shared_ptr<storage::StorageClient> client)
    : loop_(loop), client_(std::move(client)) {}

Deferred<VersionMessage> _HTTPStorageServer::get_version() {
  return storage::StorageClientGeneral(client_).get_version();
}

// Creates the upload and wraps a writer for each share the server allocated. Shares it already
// holds go into alreadygot instead. The last parameter is not used over HTTPS.
Deferred<AllocateBucketsResult> _HTTPStorageServer::allocate_buckets(
    BytesView storage_index, BytesView renew_secret, BytesView cancel_secret,
    const std::set<ShareNumber>& sharenums, std::uint64_t allocated_size,
    std::shared_ptr<Interface>) {
  Bytes si = copy(storage_index);
  // One secret covers every share of this call. Each writer keeps it, because its later chunk and
  // abort requests have to present it again.
  Bytes upload_secret = random_upload_secret();
  auto client = client_;
  // Captured by reference in the callback and kept by the writers, so the loop must outlive them
  // all.
  util::EventLoop& loop = loop_;
  return storage::StorageClientImmutables(client)
      .create(si, sharenums, allocated_size, upload_secret, copy(renew_secret), copy(cancel_secret))
      .then([client, si, upload_secret, &loop](storage::ImmutableCreateResult created) {
        AllocateBucketsResult result;
        result.alreadygot = std::move(created.already_have);
        for (ShareNumber n : created.allocated) {
          result.allocated[n] = std::make_shared<_FakeRemoteReference>(
              std::make_shared<_HTTPBucketWriter>(loop, client, si, n, upload_secret));
        }
        return result;
      });
}

// A 404 is taken as success: a server without shares for this index has nothing to lease.
Deferred<void> _HTTPStorageServer::add_lease(BytesView storage_index, BytesView renew_secret,
                                             BytesView cancel_secret) {
  return storage::StorageClientGeneral(client_)
      .add_or_renew_lease(copy(storage_index), copy(renew_secret), copy(cancel_secret))
      .then([] {},
            [](std::exception_ptr failure) {
              if (!is_not_found(failure)) std::rethrow_exception(failure);
            });
}

// Offers one reader for each share the server lists; an index it lists no shares for gives an
// empty map, not a failure.
Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> _HTTPStorageServer::get_buckets(
    BytesView storage_index) {
  Bytes si = copy(storage_index);
  auto client = client_;
  return storage::StorageClientImmutables(client).list_shares(si).then(
      [client, si](std::set<ShareNumber> shares) {
        std::map<ShareNumber, std::shared_ptr<IRemoteReference>> out;
        for (ShareNumber n : shares) {
          out[n] = std::make_shared<_FakeRemoteReference>(
              std::make_shared<_HTTPBucketReader>(client, si, n));
        }
        return out;
      });
}

Deferred<ReadData> _HTTPStorageServer::slot_readv(BytesView storage_index,
                                                  const std::vector<ShareNumber>& shares,
                                                  const ReadVector& readv_arg) {
  // The arguments are the caller's and may be gone after the first wait:
  // everything used later is copied here.
  auto client = client_;
  Bytes si = copy(storage_index);
  // An empty share list asks for all shares on the server.
  const bool every_share = shares.empty();
  std::vector<ShareNumber> wanted = shares;
  const ReadVector readv = readv_arg;
  storage::StorageClientMutables mutables(client);
  std::set<ShareNumber> listed;
  // Started before the reads. With named shares it runs alongside them, saving a round trip; with
  // an empty list it has to finish first, since it supplies the share numbers.
  Deferred<std::set<ShareNumber>> listing = mutables.list_shares(si);
  if (every_share) {
    listed = co_await std::move(listing);
    wanted.assign(listed.begin(), listed.end());
  }
  // One request per (share, range), all at once. Each outcome is kept, so a
  // read of a share the server lacks can be dropped rather than fail the call.
  struct Read {
    ShareNumber share;
    Deferred<Bytes> data;
  };
  std::vector<Read> reads;
  std::vector<Deferred<void>> settled;
  for (ShareNumber n : wanted) {
    for (const auto& [offset, length] : readv) {
      // A range of length 0 is answered here without a request, as in the bucket reader.
      Deferred<Bytes> d =
          length == 0 ? succeed(Bytes()) : mutables.read_share_chunk(si, n, offset, length);
      Deferred<void> done;
      // `done` fires on success and failure alike, so gatherResults waits for every read instead
      // of stopping at the first failure.
      d.add_callbacks([done](const Bytes&) mutable { done.callback(); },
                      [done](std::exception_ptr) mutable { done.callback(); });
      settled.push_back(done);
      reads.push_back({n, d});
    }
  }
  if (!every_share) listed = co_await std::move(listing);
  co_await util::gatherResults(std::move(settled));
  // A share that went away between the listing and its read (404) is left
  // out like one the server never had, so one vanished share fails no read.
  for (auto& read : reads) {
    if (read.data.failed() && is_not_found(read.data.peek_failure())) {
      (void)read.data.failure();
      // Takes out the whole share, including ranges that were read successfully, so no caller gets
      // a share with some of its ranges missing.
      listed.erase(read.share);
    }
  }
  ReadData out;
  // For shares {1, 5}, ranges (0, 10) and (20, 0) and a server listing only 1, the result has one
  // entry: share 1 with the data of the first range and an empty second one.
  for (ShareNumber n : wanted) {
    if (listed.contains(n)) out[n];  // a share with an empty read vector still answers
  }
  for (auto& read : reads) {
    if (!listed.contains(read.share)) {
      if (read.data.failed()) (void)read.data.failure();
      continue;  // not on this server: left out
    }
    // Reads were queued share by share in range order, so each share's results line up with the
    // read vector.
    out[read.share].push_back(read.data.value());  // rethrows that read's failure
  }
  co_return out;
}

// Sends the tests, reads and writes as one request. A failed test is not an exception: it comes
// back in `success` with the read data.
Deferred<TestAndWriteResult> _HTTPStorageServer::slot_testv_and_readv_and_writev(
    BytesView storage_index, const SlotSecrets& secrets,
    const TestAndWriteVectorsForShares& tw_vectors, const ReadVector& r_vector) {
  return storage::StorageClientMutables(client_)
      .read_test_write_chunks(copy(storage_index), secrets.write_enabler, secrets.renew_secret,
                              secrets.cancel_secret, tw_vectors, r_vector)
      .then(
          [](storage::ReadTestWriteResult r) {
            return TestAndWriteResult{r.success, std::move(r.reads)};
          },
          [](std::exception_ptr failure) -> TestAndWriteResult {
            std::exception_ptr keep;
            // 401 means that the write enabler was refused. It is reported under the error name
            // that the RPC server uses, so callers need not know the transport; other failures
            // pass unchanged.
            if (const auto* e = client_exception(failure, keep); e && e->code() == 401) {
              throw rpc::RemoteException("BadWriteEnablerError", std::string(UNAUTHORIZED_WRITE),
                                         Value::list({Value(std::string(UNAUTHORIZED_WRITE))}));
            }
            std::rethrow_exception(failure);
          });
}

Deferred<void> _HTTPStorageServer::advise_corrupt_share(BytesView share_type,
                                                        BytesView storage_index, ShareNumber shnum,
                                                        BytesView reason) {
  std::string type = to_text(share_type);
  // Checked before any request is made, and reported through the Deferred like the other failures
  // rather than thrown.
  if (type != "immutable" && type != "mutable") {
    return fail<void>(std::invalid_argument("Unknown share type"));
  }
  return storage::StorageClientShares(client_, type)
      .advise_corrupt_share(copy(storage_index), shnum, reason_text(reason))
      .then([] {},
            [](std::exception_ptr failure) {
              // As for the single-share report, a share that is already gone needs no report;
              // anything but a 404 still reaches the caller.
              if (!is_not_found(failure)) std::rethrow_exception(failure);
            });
}

}  // namespace merva::client
