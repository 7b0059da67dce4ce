// Retrieve: reads one version of a mutable file from the servers that a
// server map lists for it.
//
// A read fetches, validates (each block against its share's block hash tree,
// each tree's root through the share hash chain against the version's signed
// root hash), decodes and decrypts the segments that cover a byte range and
// pushes the plaintext into a consumer, registered as its streaming producer.
// A verification fetches and validates every block of every share and
// reports the shares that failed. For an in-place MDMF update, `decode`
// turns blocks the map update fetched and validated into plaintext.
//
// A share whose fetch fails (lost connection, a failure the server reported,
// a time-out) or whose data does not validate is marked bad in the map, its
// server is dropped for this retrieve, and another share takes its place;
// corrupt shares are reported to their servers. SDMF segments decrypt with
// the IV of the signed version, never with a share's unverified header.
//
// Loop-thread code; hashing, decoding and decryption run on the pool
// MervaCPU. One Retrieve serves one operation.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/core/client_interfaces.hpp"
#include "node/core/codec.hpp"
#include "node/core/errors.hpp"
#include "node/core/hashtree.hpp"
#include "node/mutable/filenode.hpp"
#include "node/mutable/operation_status.hpp"
#include "node/mutable/servermap.hpp"
#include "node/util/consumer.hpp"
#include "node/util/log.hpp"

namespace merva::mutable_ {

// One share a retrieve found bad, and why.
struct BadShare {
  ServerPtr server;
  std::uint32_t shnum = 0;
  std::exception_ptr failure;
};

class RetrieveStatus : public IRetrieveStatus, public OperationStatus {
 public:
  struct Timings {
    std::map<ServerPtr, std::vector<double>> fetch_per_server;
    double decode = 0.0;
    double decrypt = 0.0;
    double cumulative_verify = 0.0;
    std::optional<double> total, fetch;
  };

  RetrieveStatus();

  void add_fetch_timing(const ServerPtr& server, double elapsed) {
    timings.fetch_per_server[server].push_back(elapsed);
  }
  void accumulate_decode_time(double elapsed) { timings.decode += elapsed; }
  void accumulate_decrypt_time(double elapsed) { timings.decrypt += elapsed; }
  // Server id to the last failure met there.
  const std::map<Bytes, std::exception_ptr>& get_problems() const { return problems_; }
  void add_problem(const ServerPtr& server, std::exception_ptr failure) {
    problems_[server->get_serverid()] = std::move(failure);
  }

  Timings timings;

 private:
  std::map<Bytes, std::exception_ptr> problems_;
};

class Retrieve : public IPushProducer, public std::enable_shared_from_this<Retrieve> {
 public:
  // The node must hold its verification key and read key. `fetch_privkey`
  // also fetches and checks the signing key when a writeable node lacks it;
  // `verify` reads every block of every share (see verify()).
  Retrieve(std::shared_ptr<MutableFileNode> filenode,
           std::shared_ptr<IStorageBroker> storage_broker, std::shared_ptr<ServerMap> servermap,
           VersionInfo verinfo, bool fetch_privkey = false, bool verify = false);

  const std::shared_ptr<RetrieveStatus>& get_status() const { return status_; }

  // Writes bytes offset .. offset + size - 1 (to the end when size is none)
  // into `consumer`, which is delivered once all are written. A range
  // outside the file is std::out_of_range; too few shares of the version
  // fail with NotEnoughSharesError (at once when too few are known at all).
  Deferred<std::shared_ptr<IConsumer>> download(std::shared_ptr<IConsumer> consumer,
                                                std::uint64_t offset = 0,
                                                std::optional<std::uint64_t> size = std::nullopt);
  // Verify mode only: every block of every share validated; the shares that
  // failed (a share can appear twice: an invalid signing key, a bad block).
  Deferred<std::vector<BadShare>> verify();
  // The plaintext of segment `segnum` from at least k validated (block,
  // salt) pairs by share number. For the in-place update.
  Deferred<Bytes> decode(std::map<std::uint32_t, std::pair<Bytes, Bytes>> blocks_and_salts,
                         std::uint64_t segnum);

  void pauseProducing() override;
  void resumeProducing() override;
  void stopProducing() override;

  void notify_server_corruption(const ServerPtr& server, std::uint32_t shnum,
                                const std::string& reason);

 private:
  struct Active {
    std::uint32_t shnum;
    std::shared_ptr<MDMFSlotReadProxy> reader;
    ServerPtr server;
  };
  using Blocks = std::vector<std::pair<std::uint32_t, std::pair<Bytes, Bytes>>>;

  void setup_encoding_parameters(std::uint64_t offset, std::uint64_t size);
  void setup_readers();
  Deferred<void> run();
  void activate_readers();
  Deferred<void> check_privkey(Active active);
  Deferred<void> process_segment(std::uint64_t segnum);
  Deferred<std::optional<std::pair<Bytes, Bytes>>> fetch_block(Active active, std::uint64_t segnum);
  Deferred<Bytes> decode_and_decrypt(Blocks blocks, std::uint64_t segnum);
  void mark_bad(const Active& active, std::exception_ptr failure);
  void end_status(const std::string& text);
  NotEnoughSharesError not_enough_shares() const;
  std::string segment_status(std::string_view step) const;
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::LogLevel level = util::LogLevel::NOISY, util::Umid umid = {});

  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<ServerMap> servermap_;
  VersionInfo verinfo_;
  bool verify_;
  bool privkey_wanted_;
  Bytes storage_index_;
  std::shared_ptr<RetrieveStatus> status_;
  util::MessageId log_parent_;

  std::map<std::uint32_t, Active> readers_;
  std::map<std::uint32_t, ServerSet> remaining_;
  std::vector<Active> active_;
  std::map<std::uint32_t, IncompleteHashTree> block_trees_;
  std::optional<IncompleteHashTree> share_tree_;
  std::vector<BadShare> bad_shares_;
  std::exception_ptr last_failure_;
  std::vector<Deferred<void>> privkey_checks_;

  std::uint64_t segment_size_ = 0;
  std::uint64_t num_segments_ = 0;
  std::uint64_t tail_data_size_ = 0;
  std::optional<CRSDecoder> decoder_;
  std::optional<CRSDecoder> tail_decoder_;
  std::uint64_t start_segment_ = 0;
  std::uint64_t current_segment_ = 0;
  std::uint64_t last_segment_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t read_length_ = 0;

  std::shared_ptr<IConsumer> consumer_;
  std::optional<Deferred<void>> paused_;
  std::string status_before_pause_;
  bool stopped_ = false;
  double started_ = 0;
  double fetch_started_ = 0;
};

}  // namespace merva::mutable_
