// Publish: one act of writing a mutable file to the grid.
//
// `publish` writes a whole new version: the next sequence number, new salts,
// all N shares, each placed with a test-and-set write that succeeds only if
// the server still holds what the server map says. `update` rewrites in
// place only the segments of an MDMF version that a write touches, keeping
// the other blocks on the servers, and rewrites every share's trees, root
// hash, signature and header. A failed test, or a share the map did not
// know, ends the publish with UncoordinatedWriteError once every write has
// answered; callers retry with a fresh map.
//
// The writes go out together, up to SHARE_BYTES_IN_FLIGHT of share data at
// once, and the publish decides when every write has answered. A write
// whose spooled blocks cannot be read (util::SourceReadError) is no server's
// fault: no further write starts, and the publish fails with it.
//
// A publish succeeds only when at least k share numbers of the new version
// were written; it reports how many shares and servers it wrote. Each write
// has the node's write time-out: a write that times out is lost, as one
// whose connection failed, and an answer that comes later changes nothing.
//
// Loop-thread code; salts, encryption, erasure coding, hashing and signing
// run on the pool MervaCPU. One Publish serves one publish or one update.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/core/client_interfaces.hpp"
#include "node/core/codec.hpp"
#include "node/mutable/filenode.hpp"
#include "node/mutable/layout.hpp"
#include "node/mutable/mdmf_writer.hpp"
#include "node/mutable/operation_status.hpp"
#include "node/mutable/servermap.hpp"
#include "node/util/log.hpp"

namespace merva::mutable_ {

inline constexpr std::uint64_t DEFAULT_MUTABLE_MAX_SEGMENT_SIZE = 131072;
// The share data a publish has in flight at once: its writes go out
// together up to this much, and one after another past it (always one at
// least). The sender holds no more than a piece of a spilled share (the
// transports read it from the spool as they send), but a server takes a
// whole call into memory before it writes: the bound keeps many large
// shares from landing on one server at once.
inline constexpr std::uint64_t SHARE_BYTES_IN_FLIGHT = 64 << 20;

// An in-place update that the map cannot support: shares of other versions
// on the grid, a share number without a writer or without validated block
// hashes, or a segment size this publisher would not write. Nothing was
// written; the caller rewrites the whole file instead.
class UpdateNotInPlaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a successful publish wrote.
struct PublishResult {
  std::size_t shares = 0;   // distinct share numbers of the new version
  std::size_t servers = 0;  // distinct servers they went to
};

class PublishStatus : public IPublishStatus, public OperationStatus {
 public:
  struct Timings {
    std::map<ServerPtr, std::vector<double>> send_per_server;
    double encrypt = 0.0;
    double encode = 0.0;
    std::optional<double> setup, sign, pack, push, total;
  };

  PublishStatus();

  void add_per_server_time(const ServerPtr& server, double elapsed) {
    timings.send_per_server[server].push_back(elapsed);
  }
  void accumulate_encode_time(double elapsed) { timings.encode += elapsed; }
  void accumulate_encrypt_time(double elapsed) { timings.encrypt += elapsed; }

  const std::shared_ptr<ServerMap>& get_servermap() const { return servermap_; }
  void set_servermap(std::shared_ptr<ServerMap> map) { servermap_ = std::move(map); }
  // Never filled by a publish.
  const std::map<Bytes, std::string>& get_problems() const { return problems_; }
  // Set once the publish has succeeded.
  const std::optional<PublishResult>& get_results() const { return results_; }
  void set_results(PublishResult results) { results_ = results; }

  Timings timings;

 private:
  std::shared_ptr<ServerMap> servermap_;
  std::map<Bytes, std::string> problems_;
  std::optional<PublishResult> results_;
};

class Publish : public std::enable_shared_from_this<Publish> {
 public:
  enum State { PUSHING_BLOCKS_STATE = 0, PUSHING_EVERYTHING_ELSE_STATE = 1, DONE_STATE = 2 };

  // `servermap` is null for the first publish of a new file.
  Publish(std::shared_ptr<MutableFileNode> filenode, std::shared_ptr<IStorageBroker> storage_broker,
          std::shared_ptr<ServerMap> servermap);

  const std::shared_ptr<PublishStatus>& get_status() const { return status_; }

  // Fails with NotEnoughServersError, UncoordinatedWriteError, or a local
  // error as itself.
  Deferred<PublishResult> publish(std::shared_ptr<IMutableUploadable> newdata);
  // `data` presents the rewritten segments from the start of the first one
  // (a TransformingUploadable); `blockhashes` is each share's whole stored
  // block hash tree, validated by the map update; `version` the version
  // being updated. UpdateNotInPlaceError before any write when the map
  // cannot support an in-place update.
  Deferred<PublishResult> update(std::shared_ptr<IMutableUploadable> data, std::uint64_t offset,
                                 std::map<std::uint32_t, std::vector<Bytes>> blockhashes,
                                 VersionInfo version);
  // For tests: another bound than SHARE_BYTES_IN_FLIGHT.
  void limit_share_bytes_in_flight(std::uint64_t bytes) { share_bytes_in_flight_ = bytes; }
  // For tests: what the MDMF writers read their spilled blocks through.
  void filter_block_spools(MDMFSlotWriteProxy::SpoolFilter filter) {
    spool_filter_ = std::move(filter);
  }

 private:
  struct Writer {
    std::shared_ptr<MutableSlotWriteProxy> proxy;
    ServerPtr server;
  };

  Deferred<void> set_up_publish(std::shared_ptr<IMutableUploadable> newdata);
  Deferred<void> set_up_update(std::shared_ptr<IMutableUploadable> data, std::uint64_t offset,
                               std::map<std::uint32_t, std::vector<Bytes>> blockhashes,
                               VersionInfo version);
  void require_keys() const;
  void setup_encoding_parameters(std::uint64_t offset, std::uint64_t uploadable_size);
  void update_goal();
  void make_writer(const ServerPtr& server, std::uint32_t shnum, bool mdmf);
  Deferred<PublishResult> push();
  Deferred<void> push_segment(std::uint64_t segnum);
  Deferred<void> push_everything_else();
  // Sends the queued writers' shares one after another.
  Deferred<void> send_shares(std::shared_ptr<std::deque<Writer>> queue);
  Deferred<void> send_share(Writer writer, double started);
  void connection_problem(const Writer& writer, std::exception_ptr failure);
  void got_write_answer(const Writer& writer, double started, const TestAndWriteResult& answer);
  void check_can_go_on() const;
  std::size_t live_share_numbers() const;
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::LogLevel level = util::LogLevel::NOISY, util::Umid umid = {});

  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<ServerMap> servermap_;
  Bytes storage_index_;
  std::shared_ptr<PublishStatus> status_;
  util::MessageId log_parent_;

  bool mdmf_ = false;
  std::shared_ptr<IMutableUploadable> data_;
  std::uint64_t datalen_ = 0;
  std::uint64_t new_seqnum_ = 1;
  Bytes readkey_;
  unsigned k_ = 3;
  unsigned N_ = 10;
  std::vector<ServerPtr> full_serverlist_;
  ServerSet bad_servers_;

  std::uint64_t segment_size_ = 0;
  std::uint64_t num_segments_ = 0;
  std::uint64_t start_segment_ = 0;
  std::uint64_t end_segment_ = 0;  // inclusive; meaningless with no segment
  bool has_segments_to_push_ = false;
  std::uint64_t tail_segment_size_ = 0;
  std::optional<CRSEncoder> encoder_;
  std::optional<CRSEncoder> tail_encoder_;

  std::set<ShareKey> goal_;
  std::map<ShareKey, Bytes> bad_share_checkstrings_;
  std::map<std::uint32_t, std::vector<Writer>> writers_;
  Bytes checkstring_;
  std::map<std::uint32_t, std::vector<Bytes>> blockhashes_;
  Bytes root_hash_;
  VersionInfo versioninfo_;
  std::set<ShareKey> placed_;
  std::size_t outstanding_ = 0;
  bool surprised_ = false;
  std::exception_ptr last_failure_;
  // The first write whose blocks could not be read (util::SourceReadError):
  // it ends the publish, as a failed spool write does.
  std::exception_ptr unreadable_blocks_;
  MDMFSlotWriteProxy::SpoolFilter spool_filter_;
  bool running_ = true;
  double started_ = 0;
  double push_started_ = 0;
  std::uint64_t share_bytes_in_flight_ = SHARE_BYTES_IN_FLIGHT;
};

}  // namespace merva::mutable_
