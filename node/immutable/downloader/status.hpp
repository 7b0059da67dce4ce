// DownloadStatus: the record of everything the downloader does for one
// immutable file node: reads, segment requests, share queries (DYHB),
// byte-range reads from servers and the time of its internal steps.
//
// The file node creates one per ciphertext node and hands it to the history;
// the download node, share finder, share readers, segmentation and the
// decrypting consumer add events as they work; the status pages read the
// lists and export them (`as_value`, whose keys are the pages' contract). The
// wrappers ReadEvent, SegmentEvent, DYHBEvent and BlockRequestEvent complete a
// record added earlier. Records live in deques, so a wrapper's reference
// stays valid while later records are appended; nothing is ever removed.
//
// Times are seconds since the epoch (the loop's clock), absent values none.
// Loop-thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/core/client_interfaces.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva::immutable::downloader {

struct ReadEventRecord {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  double start_time = 0;
  std::optional<double> finish_time;
  std::uint64_t bytes_returned = 0;
  double decrypt_time = 0;
  double paused_time = 0;
  Value as_value() const;
};

struct SegmentEventRecord {
  std::uint64_t segment_number = 0;
  double start_time = 0;
  std::optional<double> active_time;
  std::optional<double> finish_time;
  std::optional<bool> success;
  std::optional<double> decode_time;
  std::optional<std::uint64_t> segment_start;
  std::optional<std::uint64_t> segment_length;
  Value as_value() const;
};

struct DYHBRecord {
  std::shared_ptr<IServer> server;
  double start_time = 0;
  std::optional<bool> success;
  std::optional<std::vector<ShareNumber>> response_shnums;
  std::optional<double> finish_time;
  Value as_value() const;
};

struct BlockRequestRecord {
  std::shared_ptr<IServer> server;
  ShareNumber shnum = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  double start_time = 0;
  std::optional<double> finish_time;
  std::optional<bool> success;
  std::optional<std::uint64_t> response_length;
  Value as_value() const;
};

struct MiscEventRecord {
  std::string what;
  double start_time = 0;
  std::optional<double> finish_time;
  Value as_value() const;
};

class DownloadStatus;

// Each wrapper keeps its status alive, so it may outlive the adder's caller.
class ReadEvent {
 public:
  ReadEvent(std::shared_ptr<DownloadStatus> status, ReadEventRecord& record)
      : status_(std::move(status)), record_(&record) {}
  // Adds to "bytes_returned", "decrypt_time" and "paused_time".
  void update(std::uint64_t bytes_returned, double decrypttime, double pausetime);
  void finished(double finishtime);
  const ReadEventRecord& record() const { return *record_; }

 private:
  std::shared_ptr<DownloadStatus> status_;
  ReadEventRecord* record_;
};

class SegmentEvent {
 public:
  SegmentEvent(std::shared_ptr<DownloadStatus> status, SegmentEventRecord& record)
      : status_(std::move(status)), record_(&record) {}
  // Sets "active_time" only the first time.
  void activate(double when);
  // REQUIRES: activated (std::logic_error otherwise).
  void deliver(double when, std::uint64_t start, std::uint64_t length, double decodetime);
  void error(double when);
  const SegmentEventRecord& record() const { return *record_; }

 private:
  std::shared_ptr<DownloadStatus> status_;
  SegmentEventRecord* record_;
};

class DYHBEvent {
 public:
  DYHBEvent(std::shared_ptr<DownloadStatus> status, DYHBRecord& record)
      : status_(std::move(status)), record_(&record) {}
  void finished(std::vector<ShareNumber> shnums, double when);
  void error(double when);
  const DYHBRecord& record() const { return *record_; }

 private:
  std::shared_ptr<DownloadStatus> status_;
  DYHBRecord* record_;
};

class BlockRequestEvent {
 public:
  BlockRequestEvent(std::shared_ptr<DownloadStatus> status, BlockRequestRecord& record)
      : status_(std::move(status)), record_(&record) {}
  void finished(std::uint64_t received, double when);
  void error(double when);
  const BlockRequestRecord& record() const { return *record_; }

 private:
  std::shared_ptr<DownloadStatus> status_;
  BlockRequestRecord* record_;
};

class DownloadStatus : public IDownloadStatus, public std::enable_shared_from_this<DownloadStatus> {
 public:
  // Takes the next number of the process-wide counter. Hold it in a
  // std::shared_ptr (the adders hand out wrappers that share it).
  DownloadStatus(Bytes storage_index, std::uint64_t size);

  ReadEvent add_read_event(std::uint64_t start, std::uint64_t length, double when);
  SegmentEvent add_segment_request(std::uint64_t segnum, double when);
  DYHBEvent add_dyhb_request(std::shared_ptr<IServer> server, double when);
  BlockRequestEvent add_block_request(std::shared_ptr<IServer> server, ShareNumber shnum,
                                      std::uint64_t start, std::uint64_t length, double when);
  void add_misc_event(std::string what, double start, std::optional<double> finish = std::nullopt);

  // Moves last_timestamp to t when it is none or earlier.
  void update_last_timestamp(double t);

  // IDownloadStatus.
  double get_started() const override;  // 0 when nothing has started
  std::optional<Bytes> get_storage_index() const override { return storage_index_; }
  std::optional<std::uint64_t> get_size() const override { return size_; }
  bool using_helper() const override { return false; }
  std::string get_status() const override;
  double get_progress() const override;
  bool get_active() const override;
  std::uint64_t get_counter() const override { return counter_; }
  // Always none: a download has no results record.
  std::shared_ptr<Interface> get_results() const { return nullptr; }

  std::optional<double> first_timestamp() const { return first_timestamp_; }
  std::optional<double> last_timestamp() const { return last_timestamp_; }
  const std::deque<ReadEventRecord>& read_events() const { return read_events_; }
  const std::deque<SegmentEventRecord>& segment_events() const { return segment_events_; }
  const std::deque<DYHBRecord>& dyhb_requests() const { return dyhb_requests_; }
  const std::deque<BlockRequestRecord>& block_requests() const { return block_requests_; }
  const std::deque<MiscEventRecord>& misc_events() const { return misc_events_; }

 private:
  Bytes storage_index_;
  std::uint64_t size_;
  std::uint64_t counter_;
  std::optional<double> first_timestamp_;
  std::optional<double> last_timestamp_;
  std::deque<ReadEventRecord> read_events_;
  std::deque<SegmentEventRecord> segment_events_;
  std::deque<DYHBRecord> dyhb_requests_;
  std::deque<BlockRequestRecord> block_requests_;
  std::deque<MiscEventRecord> misc_events_;
};

}  // namespace merva::immutable::downloader
