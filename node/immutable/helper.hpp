// The upload helper: a node with [helper]enabled takes the ciphertext of a
// file from a client once, erasure-codes it and pushes the N shares itself.
//
// `Helper` (RIHelper) first checks whether the file is already in the grid
// (`CHKCheckerAndUEBFetcher`); if not, one `CHKUploadHelper`
// (RICHKUploadHelper) per storage index pulls the ciphertext from the
// clients' readers (`CHKCiphertextFetcher`) into helper/CHK_incoming/<si>,
// moves the complete file to helper/CHK_encoding/<si>, and runs a CHK upload
// over it (`LocalCiphertextReader`). Received ciphertext stays on disk after
// a failure, so a later upload of the same file resumes from it; before any
// share is closed the ciphertext is checked against the hashes the client
// computed itself, so bytes left by another client's transfer cannot end up
// in the grid unchecked.
//
// Lives with the immutable upload code it is built from; the client node
// makes one with make_helper_service. Loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/client/history.hpp"
#include "node/client/secret_holder.hpp"
#include "node/core/stats.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/core/upload_interfaces.hpp"
#include "node/immutable/happinessutil.hpp"
#include "node/immutable/server_selection.hpp"
#include "node/immutable/upload.hpp"
#include "node/immutable/upload_results.hpp"
#include "node/rpc/remote.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"
#include "node/util/observer.hpp"

namespace merva::immutable {

// No client reader is left to ask.
class NotEnoughWritersError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ciphertext the helper holds for a file is not the client's.
class CiphertextMismatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest segment the helper encodes: the default maximum, rounded up
// to a multiple of k as the segment-size rule does.
std::uint64_t helper_max_segment_size(std::uint32_t k);

// Throws std::invalid_argument unless 1 <= k <= happy <= N <= 256 and
// 0 < segment size <= helper_max_segment_size(k).
void check_client_parameters(const EncodingParameters& params);

// The clients' readers of one upload, asked one at a time: the first one;
// when it fails (or its answer does not fit), it is dropped for good and the
// next one is asked.
class ClientReaders {
 public:
  explicit ClientReaders(std::string facility) : facility_(std::move(facility)) {}

  void add(std::shared_ptr<IRemoteReference> reader) { readers_.push_back(std::move(reader)); }
  void clear() { readers_.clear(); }
  bool empty() const { return readers_.empty(); }

  // `accept` throws for an answer that does not fit. NotEnoughWritersError
  // when no reader is left.
  Deferred<Value> call(std::string operation, std::vector<Value> args = {},
                       std::function<void(const Value&)> accept = nullptr);
  // Tells every reader to close, without waiting for the answers.
  void close_all();
  // The same call on every reader in turn; readers that fail are dropped.
  // Fails only when none is left.
  Deferred<std::vector<Value>> call_each(std::string operation,
                                         std::function<void(const Value&)> accept = nullptr);

 private:
  void drop(const std::shared_ptr<IRemoteReference>& reader, std::exception_ptr failure);

  std::string facility_;
  std::deque<std::shared_ptr<IRemoteReference>> readers_;
  std::string last_failure_ = "None";
};

// Adds `delta` to a helper counter.
using HelperCounter = std::function<void(std::string_view name, std::int64_t delta)>;

// Fills the incoming file from the client readers, then moves it to the
// encoding file.
class CHKCiphertextFetcher : public std::enable_shared_from_this<CHKCiphertextFetcher> {
 public:
  static constexpr std::uint64_t CHUNK_SIZE = 51200;
  // Empty answers in a row before the announced size, after which the
  // fetch fails.
  static constexpr unsigned MAX_EMPTY_READS = 4;

  CHKCiphertextFetcher(std::shared_ptr<UploadStatus> status, std::string upload_id,
                       HelperCounter count, std::filesystem::path incoming,
                       std::filesystem::path encoding);
  ~CHKCiphertextFetcher();

  // The start runs once, on a later turn, after the first reader.
  void add_reader(std::shared_ptr<IRemoteReference> reader);
  // Fires once the whole ciphertext is in the encoding file.
  Deferred<void> when_done() { return done_.when_fired(); }
  // Ends the wait with `failure` (the helper is going away).
  void stop(std::exception_ptr failure) { done_.fire_if_not_fired(std::move(failure)); }
  // "cumulative_fetch" and "total", in seconds.
  const std::map<std::string, double>& get_times() const { return times_; }
  std::uint64_t get_ciphertext_fetched() const { return ciphertext_fetched_; }

 private:
  Deferred<void> run();
  Deferred<void> fetch(std::uint64_t expected);
  void close_file();
  void log(std::string_view text, util::LogFields fields = {},
           util::LogLevel level = util::LogLevel::OPERATIONAL);

  std::shared_ptr<UploadStatus> status_;
  std::string upload_id_;
  HelperCounter count_;
  std::filesystem::path incoming_;
  std::filesystem::path encoding_;
  ClientReaders readers_{"merva.helper.chkupload.fetch"};
  bool started_ = false;
  int fd_ = -1;
  std::uint64_t have_ = 0;
  std::map<std::string, double> times_{{"cumulative_fetch", 0.0}, {"total", 0.0}};
  std::uint64_t ciphertext_fetched_ = 0;
  util::OneShotObserverList<void> done_;
};

// The complete ciphertext in the encoding file, as the encoder reads it,
// with the client's parameters.
class LocalCiphertextReader : public IEncryptedUploadable {
 public:
  LocalCiphertextReader(std::shared_ptr<UploadStatus> status, Bytes storage_index,
                        std::filesystem::path encoding);
  ~LocalCiphertextReader() override;

  void add_reader(std::shared_ptr<IRemoteReference> reader) { readers_.add(std::move(reader)); }
  // Opens the encoding file. Throws std::runtime_error when it cannot.
  void start();

  // The status is the upload helper's own, given at construction.
  void set_upload_status(std::shared_ptr<IUploadStatus>) override {}
  Deferred<std::uint64_t> get_size() override { return succeed(size_); }
  // The client's, checked with check_client_parameters.
  Deferred<EncodingParameters> get_all_encoding_parameters() override;
  Deferred<Bytes> get_storage_index() override { return succeed(storage_index_); }
  // Up to `length` bytes from the current position; `hash_only` is not
  // supported.
  Deferred<std::vector<Bytes>> read_encrypted(std::uint64_t length, bool hash_only) override;
  // Closes the file and tells the client readers to close (once).
  void close() override;

  // Fails with CiphertextMismatchError unless every client reader's hashes of
  // its ciphertext equal these of the encoding file.
  Deferred<void> check_crypttext(Bytes crypttext_hash, Bytes crypttext_root_hash);

 private:
  std::shared_ptr<UploadStatus> status_;
  Bytes storage_index_;
  std::filesystem::path encoding_;
  ClientReaders readers_{"merva.helper.chk"};
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  int fd_ = -1;
  bool closed_ = false;
};

// Is a file already in the grid? Asks every server for its shares, reads one
// URI extension block, and answers the share map when every share number
// below the block's total_shares is held (with a lease added by the helper).
class CHKCheckerAndUEBFetcher : public std::enable_shared_from_this<CHKCheckerAndUEBFetcher> {
 public:
  using PeerGetter = std::function<std::vector<std::shared_ptr<IServer>>(BytesView)>;
  struct Found {
    ShareMap sharemap;
    ValueMap ueb;
    Bytes ueb_hash;
  };

  // Each get_buckets, block read and add_lease may take `timeout` seconds of
  // `clock`; a server that misses it counts as holding nothing.
  CHKCheckerAndUEBFetcher(PeerGetter peer_getter, Bytes storage_index,
                          std::shared_ptr<client::SecretHolder> secret_holder,
                          util::EventLoop& clock, double timeout);

  Deferred<std::optional<Found>> check();

 private:
  struct Answer {
    std::shared_ptr<IServer> server;
    std::map<ShareNumber, std::shared_ptr<IRemoteReference>> buckets;
  };
  Deferred<Answer> ask(std::shared_ptr<IServer> server);
  Deferred<bool> add_lease(std::shared_ptr<IServer> server);
  void log(std::string_view text, util::LogFields fields = {},
           util::LogLevel level = util::LogLevel::OPERATIONAL);

  PeerGetter peer_getter_;
  Bytes storage_index_;
  std::shared_ptr<client::SecretHolder> secret_holder_;
  util::EventLoop& clock_;
  double timeout_;
};

class Helper;

// One storage index being uploaded (RICHKUploadHelper).
class CHKUploadHelper : public rpc::Referenceable {
 public:
  CHKUploadHelper(Bytes storage_index, std::weak_ptr<Helper> helper,
                  std::shared_ptr<IStorageBroker> storage_broker,
                  std::shared_ptr<client::SecretHolder> secret_holder,
                  std::filesystem::path incoming, std::filesystem::path encoding,
                  util::EventLoop& clock, double query_timeout);

  // Starts the chain: fetch, then encode and push. Once, after construction.
  void start();
  // Adds a client's reader; the outcome of the whole upload (the same for
  // every caller).
  Deferred<HelperUploadResults> upload(std::shared_ptr<IRemoteReference> reader);
  std::shared_ptr<UploadStatus> get_upload_status() const { return status_; }
  // Fails an upload still waiting for its ciphertext (the helper is going away).
  void stop();

 private:
  Deferred<void> run();
  HelperUploadResults results_from(const UploadResults& r);
  void log(std::string_view text, util::LogFields fields = {},
           util::LogLevel level = util::LogLevel::OPERATIONAL);

  Bytes storage_index_;
  std::string upload_id_;
  std::weak_ptr<Helper> helper_;
  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<client::SecretHolder> secret_holder_;
  std::filesystem::path incoming_;
  std::filesystem::path encoding_;
  util::EventLoop& clock_;
  double query_timeout_;
  double started_;
  std::shared_ptr<UploadStatus> status_ = std::make_shared<UploadStatus>();
  std::shared_ptr<CHKCiphertextFetcher> fetcher_;
  std::shared_ptr<LocalCiphertextReader> reader_;
  util::OneShotObserverList<HelperUploadResults> finished_;
};

// The upload helper service (RIHelper) and its statistics.
class Helper : public rpc::Referenceable, public IStatsProducer {
 public:
  static constexpr const char* name = "helper";
  // Files last modified longer ago than this count as old in the statistics.
  static constexpr double OLD_FILE_AGE = 172800;

  struct UploadChkAnswer {
    std::optional<HelperUploadResults> results;
    std::shared_ptr<CHKUploadHelper> upload_helper;
  };

  // Makes `basedir`, CHK_incoming and CHK_encoding (owner-only) when missing.
  // `query_timeout` bounds each server query (seconds); only tests shorten it.
  Helper(std::filesystem::path basedir, std::shared_ptr<IStorageBroker> storage_broker,
         std::shared_ptr<client::SecretHolder> secret_holder,
         std::shared_ptr<StatsProvider> stats_provider, std::shared_ptr<client::History> history,
         double query_timeout = SERVER_QUERY_TIMEOUT);
  ~Helper() override;

  void count(std::string_view key, std::int64_t value = 1);
  // The counters, the active uploads, and the files in each directory.
  ValueMap get_stats() const override;
  Value get_version() const;
  // (results, none) for a file already in the grid, else (none, its upload
  // helper): the same one while an upload of the storage index is active.
  Deferred<UploadChkAnswer> upload_chk(Bytes storage_index);
  void upload_finished(const Bytes& storage_index, std::uint64_t size);

  std::size_t active_upload_count() const { return active_uploads_.size(); }
  const std::filesystem::path& incoming_dir() const { return incoming_dir_; }
  const std::filesystem::path& encoding_dir() const { return encoding_dir_; }

 private:
  std::shared_ptr<CHKUploadHelper> active_or_new(const Bytes& storage_index);
  void log(std::string_view text, util::LogFields fields = {},
           util::LogLevel level = util::LogLevel::OPERATIONAL);

  std::filesystem::path basedir_;
  std::filesystem::path incoming_dir_;
  std::filesystem::path encoding_dir_;
  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<client::SecretHolder> secret_holder_;
  std::shared_ptr<StatsProvider> stats_provider_;
  std::shared_ptr<client::History> history_;
  double query_timeout_;
  util::EventLoop& loop_;
  std::map<std::string, std::int64_t> counters_;
  std::map<Bytes, std::shared_ptr<CHKUploadHelper>> active_uploads_;
};

// The helper of a client node, registered on its main tub.
struct HelperService {
  std::shared_ptr<Helper> helper;
  std::string furl;
};

// Makes the Helper over <node_dir>/helper and registers it on `tub`, its FURL
// kept in <node_dir>/private/helper.furl (the same FURL on every start).
// Throws std::invalid_argument "config error: helper is enabled, but tub is
// not listening ('tub.port=' is empty)" when the tub has no listener.
HelperService make_helper_service(rpc::Tub& tub, std::shared_ptr<IStorageBroker> storage_broker,
                                  std::shared_ptr<client::SecretHolder> secret_holder,
                                  std::shared_ptr<StatsProvider> stats_provider,
                                  std::shared_ptr<client::History> history,
                                  const std::filesystem::path& node_dir);

}  // namespace merva::immutable
