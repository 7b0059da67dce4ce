// The HTTPS storage server object; see http_storage_server.hpp.
#include "node/client/http_storage_server.hpp"

#include "node/storage/http_common.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/log.hpp"

namespace merva::client {

using util::LogLevel;

namespace {

// Keeps one storage server's status current by asking it for its version over HTTPS. A timer or a
// direct request enters `_connect`, which allows one poll at a time and lets later callers share
// its result. A poll without an adapter races the announced NURLs and stores the winner's adapter;
// later polls go straight to that adapter. Success and failure both end in a fresh status and a
// notification. Stopping sets a flag before it cancels, so a poll that ends late cannot overwrite
// the shutdown status.
constexpr std::string_view HTTP_SERVER_FACILITY = "merva.storage_broker";

std::string text_or_empty(const Value& v) {
  if (v.is_text()) return v.as_text();
  if (v.is_bytes()) return to_text(v.as_bytes());
  throw AnnouncementError("an announcement entry is not text");
}

// The status text of a failure: a race's failures one after another.
std::string reason_of(const std::exception_ptr& failure) {
  // The failure is rethrown to sort it by type. The first matching handler wins, so the specific
  // types stand before `std::exception`.
  try {
    std::rethrow_exception(failure);
  } catch (const util::MultiFailure& all) {
    std::string out;
    // Recurses, so a timeout inside a race gets its own wording. Two failures "a" and "b" read "a;
    // b".
    for (const auto& f : all.failures) out += (out.empty() ? "" : "; ") + reason_of(f);
    return out.empty() ? "no NURL to try" : out;
  } catch (const util::TimeoutError&) {
    return "no version answer within " +
           std::to_string(static_cast<int>(HTTPNativeStorageServer::POLL_TIMEOUT)) + " s";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return failure_text(failure);
  }
}

// One contender of the race: a client on a pool of its own that keeps no
// connection, and its version request.
Deferred<Value> version_through(storage::StorageClientFactory factory, std::string nurl,
                                util::EventLoop& loop) {
  // This frame holds the pool, the client and its own copies of the factory and NURL until the
  // request ends, so the caller need not keep them alive.
  auto pool = std::make_shared<storage::HTTPConnectionPool>(loop, 0);
  std::shared_ptr<storage::StorageClient> client =
      co_await factory.create_storage_client(nurl, loop, pool);
  Value version = co_await storage::StorageClientGeneral(client).get_version();
  co_return version;
}

}  // namespace

HTTPNativeStorageServer::HTTPNativeStorageServer(
    Bytes server_id, Value ann, std::map<std::string, std::string> default_connection_handlers,
    util::EventLoop& loop, GridManagerVerifier grid_manager_verifier,
    std::shared_ptr<rpc::HintHandler> tor)
    : server_id_(std::move(server_id)),
      announcement_(std::move(ann)),
      loop_(loop),
      grid_manager_verifier_(std::move(grid_manager_verifier)),
      factory_(std::move(default_connection_handlers), std::move(tor)) {
  // The constructor arguments are moved from by now, so the checks read the members. An
  // announcement that is not a map is treated like one without the FURL.
  const Value* furl =
      announcement_.is_map() ? announcement_.find("anonymous-storage-FURL") : nullptr;
  if (furl == nullptr) {
    throw AnnouncementError("an HTTPS storage announcement needs \"anonymous-storage-FURL\"");
  }
  ParsedAnnouncement parsed = parse_announcement(server_id_, text_or_empty(*furl), announcement_);
  nickname_ = std::move(parsed.nickname);
  permutation_seed_ = std::move(parsed.permutation_seed);
  tubid_ = std::move(parsed.tubid);
  name_ = std::move(parsed.short_description);
  longname_ = std::move(parsed.long_description);
  const Value* nurls = announcement_.find("anonymous-storage-NURLs");
  // An empty list passes this check; polls then have no contender to race.
  if (nurls == nullptr || !nurls->is_sequence()) {
    throw AnnouncementError("\"anonymous-storage-NURLs\" must be a list of NURLs");
  }
  for (const Value& nurl : nurls->items()) {
    std::string text = text_or_empty(nurl);
    try {
      // Parsed only to reject a bad NURL at construction. The text itself is kept, because that is
      // what the client factory takes.
      static_cast<void>(storage::parse_nurl(text));
    } catch (const std::invalid_argument& e) {
      throw AnnouncementError(std::string("an announced NURL does not parse: ") + e.what());
    }
    nurls_.push_back(std::move(text));
  }
}

HTTPNativeStorageServer::~HTTPNativeStorageServer() {
  *alive_ = false;
  if (polling_ && polling_->running()) polling_->stop();
  if (attempt_) attempt_->cancel();
}

bool HTTPNativeStorageServer::upload_permitted() const {
  return !grid_manager_verifier_ || grid_manager_verifier_();
}

std::shared_ptr<IStorageServer> HTTPNativeStorageServer::get_storage_server() const {
  // The first finished poll replaces this summary, whether it succeeded or failed. From then on
  // the stored adapter is handed out even while the status says disconnected.
  if (status_.summary == "unstarted") return nullptr;
  return storage_server_;
}

void HTTPNativeStorageServer::start_connecting(std::function<void()>) {
  if (stopped_) return;
  // The loop object is made once and reused, so polling can start again after `stop_connecting`. A
  // second call while it runs changes nothing.
  if (!polling_)
    polling_ = std::make_unique<util::LoopingCall>(loop_, [this] { return _connect(); });
  if (polling_->running()) return;
  static_cast<void>(polling_->start(POLL_INTERVAL, true));
}

void HTTPNativeStorageServer::stop_connecting() {
  if (polling_ && polling_->running()) polling_->stop();
  // `stopped_` stays false here, unlike in `stop_service`, so the cancelled poll still records its
  // failure and a later start works.
  if (attempt_) attempt_->cancel();
}

void HTTPNativeStorageServer::try_to_connect() {
  if (!stopped_) static_cast<void>(_connect());
}

Deferred<void> HTTPNativeStorageServer::_connect() {
  Deferred<void> waiter;
  // Registered before the check below, so a caller that joins is answered together with the one
  // that began the poll.
  waiters_.push_back(waiter);
  if (polling_now_) return waiter;  // joins the poll in progress
  polling_now_ = true;

  std::weak_ptr<bool> alive = alive_;
  Deferred<Value> attempt = pick_server_and_get_version();
  // A weak handle is enough to cancel the attempt, while the chain below owns it.
  attempt_ = Deferred<Value>::Weak(attempt);
  // Both outcomes are turned into an optional, so the last step runs either way and clears the
  // poll state. Without that, one failure would leave `polling_now_` set and block later polls.
  static_cast<void>(
      util::timeout_call(loop_, std::move(attempt), POLL_TIMEOUT)
          .then([](Value version) { return std::optional<Value>(std::move(version)); },
                [this, alive](std::exception_ptr failure) -> std::optional<Value> {
                  if (alive.expired()) return std::nullopt;
                  // The limit covers the whole poll: its requests stop with it.
                  if (attempt_) attempt_->cancel();
                  // After a stop the status must remain "failure: shut down", so the cancellation
                  // is not recorded.
                  if (!stopped_) failed_to_connect(reason_of(failure));
                  return std::nullopt;
                })
          .then([this, alive](std::optional<Value> version) {
            if (alive.expired()) return;
            if (version && !stopped_) got_version(std::move(*version));
            attempt_.reset();
            // The flag is cleared and the list moved away before anyone is called back. A waiter
            // that calls `_connect` again then starts a new poll and does not change the list
            // being walked.
            polling_now_ = false;
            auto waiters = std::move(waiters_);
            for (auto& w : waiters) {
              // A waiter may already have been fired or cancelled by its holder, and a second
              // result is not allowed.
              if (!w.called()) w.callback();
            }
          }));
  return waiter;
}

Deferred<Value> HTTPNativeStorageServer::pick_server_and_get_version() {
  std::weak_ptr<bool> alive = alive_;
  try {
    // The local pointer keeps the adapter alive while the version request is pending.
    std::shared_ptr<_HTTPStorageServer> server = storage_server_;
    if (!server) {
      server = co_await pick_a_http_server();
      // The object may have been destroyed during the race, so this check precedes the write to
      // the member.
      if (alive.expired()) throw CancelledError();
      // Stored before the version request: if that fails, the next poll asks the same server
      // without a race. If the race itself fails, nothing is stored and the next poll races again.
      storage_server_ = server;
    }
    Value version = co_await server->get_version();
    co_return version;
  } catch (...) {
    util::msg("Failed to connect to a HTTP storage server: " + reason_of(std::current_exception()),
              {}, {.level = LogLevel::CURIOUS, .facility = HTTP_SERVER_FACILITY});
    // Rethrown after logging, so that `_connect` can turn it into the status.
    throw;
  }
}

Deferred<std::shared_ptr<_HTTPStorageServer>> HTTPNativeStorageServer::pick_a_http_server() {
  std::vector<Deferred<Value>> contenders;
  for (const std::string& nurl : nurls_)
    contenders.push_back(version_through(factory_, nurl, loop_));
  // The other requests are cancelled once one has answered.
  auto [index, ignored] = co_await util::race(std::move(contenders));
  static_cast<void>(ignored);
  std::string nurl = nurls_.at(index);
  // The lasting client, on the factory's persistent pool; this NURL is kept
  // for good, also when it later stops answering.
  std::shared_ptr<storage::StorageClient> client =
      co_await factory_.create_storage_client(nurl, loop_);
  chosen_nurl_ = nurl;
  co_return _HTTPStorageServer::from_http_client(loop_, std::move(client));
}

void HTTPNativeStorageServer::got_version(Value version) {
  double now = loop_.seconds();
  // Kept outside the status so that it survives failures. After a success at 100 and a failure at
  // 103, the status still gives 100 as the last connection time.
  last_connect_time_ = now;
  version_ = std::move(version);
  util::ConnectionStatus status;
  status.connected = true;
  status.summary = "connected";
  status.last_connection_time = now;
  status.last_received_time = now;
  status_ = std::move(status);
  // Sent after the status is replaced, so listeners read the new one. It goes out on every
  // successful poll, also when nothing changed.
  notify_status_changed();
}

void HTTPNativeStorageServer::failed_to_connect(const std::string& reason) {
  util::ConnectionStatus status;
  status.connected = false;
  status.summary = "failure: " + reason;
  status.last_connection_time = last_connect_time_;
  status.last_received_time = last_connect_time_;
  status_ = std::move(status);
  notify_status_changed();
}

Deferred<void> HTTPNativeStorageServer::stop_service() {
  stopped_ = true;  // first: the cancelled poll records nothing of its own
  if (attempt_) attempt_->cancel();
  Deferred<void> children = MultiService::stop_service();
  if (polling_ && polling_->running()) polling_->stop();
  // Recorded directly, since the cancelled poll no longer writes a status once `stopped_` is set.
  failed_to_connect("shut down");
  // The local copy keeps the adapter, and through it the client, alive across both waits. It is
  // null if no NURL ever won, and then there is no client to shut down.
  auto server = storage_server_;
  co_await std::move(children);
  if (server) co_await server->http_client()->shutdown();
}

}  // namespace merva::client
