/*
 * Appends a record per download event and, except for misc events, returns a wrapper that later
 * writes the outcome through a pointer into that same record. An unset finish time is what marks
 * work as still running. Status text, progress and activity are never stored: they are recomputed
 * by scanning the records on each call, so a wrapper's write shows up in the next query.
 * Completions also push the status's last timestamp forward, while its first timestamp comes from
 * read and segment adds alone.
 */
#include "node/immutable/downloader/status.hpp"

#include <stdexcept>

namespace merva::immutable::downloader {

namespace {

// Numbers start at 0 and rise by one per status constructed. The increment is not synchronised, so
// constructing statuses on two threads could hand out the same number.
std::uint64_t next_counter() {
  static std::uint64_t counter = 0;  // loop thread only
  return counter++;
}

template <class T>
Value optional_value(const std::optional<T>& v) {
  // Tests presence, not the value: an optional holding false or 0 is exported as that value, and
  // only an unset one becomes none.
  return v ? Value(*v) : Value();
}

Value server_value(const std::shared_ptr<IServer>& server) {
  return server ? Value(server->get_name()) : Value();
}

Value shnums_value(const std::optional<std::vector<ShareNumber>>& shnums) {
  // None means no answer has been recorded, whereas an empty list means the server answered and
  // named no shares. Readers of the export can tell the two apart.
  if (!shnums) return Value();
  Value::List items;
  for (auto s : *shnums) items.emplace_back(Value(s));
  return Value::list(std::move(items));
}

// "segment 3", or "segments 1,2" in ascending order.
std::string segments_text(const std::set<std::uint64_t>& segnums) {
  // Callers pass a non-empty set; an empty one would fall through and give "segments " with no
  // numbers.
  if (segnums.size() == 1) return "segment " + std::to_string(*segnums.begin());
  std::string out = "segments ";
  bool first = true;
  for (auto s : segnums) {
    if (!first) out += ",";
    out += std::to_string(s);
    first = false;
  }
  return out;
}

}  // namespace

// Keys are present even while the read is running; an unfinished read shows none under
// "finish_time" rather than dropping the key.
Value ReadEventRecord::as_value() const {
  ValueMap m;
  m.insert_or_assign(Value("start"), Value(start));
  m.insert_or_assign(Value("length"), Value(length));
  m.insert_or_assign(Value("start_time"), Value(start_time));
  m.insert_or_assign(Value("finish_time"), optional_value(finish_time));
  m.insert_or_assign(Value("bytes_returned"), Value(bytes_returned));
  m.insert_or_assign(Value("decrypt_time"), Value(decrypt_time));
  m.insert_or_assign(Value("paused_time"), Value(paused_time));
  return Value(std::move(m));
}

Value SegmentEventRecord::as_value() const {
  ValueMap m;
  m.insert_or_assign(Value("segment_number"), Value(segment_number));
  m.insert_or_assign(Value("start_time"), Value(start_time));
  m.insert_or_assign(Value("active_time"), optional_value(active_time));
  m.insert_or_assign(Value("finish_time"), optional_value(finish_time));
  m.insert_or_assign(Value("success"), optional_value(success));
  m.insert_or_assign(Value("decode_time"), optional_value(decode_time));
  m.insert_or_assign(Value("segment_start"), optional_value(segment_start));
  m.insert_or_assign(Value("segment_length"), optional_value(segment_length));
  return Value(std::move(m));
}

Value DYHBRecord::as_value() const {
  ValueMap m;
  m.insert_or_assign(Value("server"), server_value(server));
  m.insert_or_assign(Value("start_time"), Value(start_time));
  m.insert_or_assign(Value("success"), optional_value(success));
  m.insert_or_assign(Value("response_shnums"), shnums_value(response_shnums));
  m.insert_or_assign(Value("finish_time"), optional_value(finish_time));
  return Value(std::move(m));
}

Value BlockRequestRecord::as_value() const {
  ValueMap m;
  m.insert_or_assign(Value("server"), server_value(server));
  m.insert_or_assign(Value("shnum"), Value(shnum));
  m.insert_or_assign(Value("start"), Value(start));
  m.insert_or_assign(Value("length"), Value(length));
  m.insert_or_assign(Value("start_time"), Value(start_time));
  m.insert_or_assign(Value("finish_time"), optional_value(finish_time));
  m.insert_or_assign(Value("success"), optional_value(success));
  m.insert_or_assign(Value("response_length"), optional_value(response_length));
  return Value(std::move(m));
}

Value MiscEventRecord::as_value() const {
  ValueMap m;
  m.insert_or_assign(Value("what"), Value(what));
  m.insert_or_assign(Value("start_time"), Value(start_time));
  m.insert_or_assign(Value("finish_time"), optional_value(finish_time));
  return Value(std::move(m));
}

// Amounts are increments, not totals: calls with 100 and then 50 bytes leave 150. The timestamps
// are left alone, so a read still in progress does not move the status's last timestamp.
void ReadEvent::update(std::uint64_t bytes_returned, double decrypttime, double pausetime) {
  record_->bytes_returned += bytes_returned;
  record_->decrypt_time += decrypttime;
  record_->paused_time += pausetime;
}

void ReadEvent::finished(double finishtime) {
  record_->finish_time = finishtime;
  status_->update_last_timestamp(finishtime);
}

void SegmentEvent::activate(double when) {
  if (!record_->active_time) record_->active_time = when;
}

void SegmentEvent::deliver(double when, std::uint64_t start, std::uint64_t length,
                           double decodetime) {
  // Checked before any field is written, so a throw leaves the record as it was, still counted as
  // outstanding.
  if (!record_->active_time) {
    throw std::logic_error("SegmentEvent.deliver: segment " +
                           std::to_string(record_->segment_number) + " was never activated");
  }
  record_->finish_time = when;
  record_->success = true;
  record_->decode_time = decodetime;
  record_->segment_start = start;
  record_->segment_length = length;
  status_->update_last_timestamp(when);
}

// Unlike delivery, this needs no earlier activation, so a segment can fail before work on it
// began. The decode time and the segment's position and length are not touched.
void SegmentEvent::error(double when) {
  record_->finish_time = when;
  record_->success = false;
  status_->update_last_timestamp(when);
}

void DYHBEvent::finished(std::vector<ShareNumber> shnums, double when) {
  record_->finish_time = when;
  record_->success = true;
  record_->response_shnums = std::move(shnums);
  status_->update_last_timestamp(when);
}

// Leaves the share numbers unset, so a failed query exports none there, not an empty list.
void DYHBEvent::error(double when) {
  record_->finish_time = when;
  record_->success = false;
  status_->update_last_timestamp(when);
}

void BlockRequestEvent::finished(std::uint64_t received, double when) {
  record_->finish_time = when;
  record_->success = true;
  record_->response_length = received;
  status_->update_last_timestamp(when);
}

void BlockRequestEvent::error(double when) {
  record_->finish_time = when;
  record_->success = false;
  status_->update_last_timestamp(when);
}

DownloadStatus::DownloadStatus(Bytes storage_index, std::uint64_t size)
    : storage_index_(std::move(storage_index)), size_(size), counter_(next_counter()) {}

ReadEvent DownloadStatus::add_read_event(std::uint64_t start, std::uint64_t length, double when) {
  ReadEventRecord r;
  r.start = start;
  r.length = length;
  r.start_time = when;
  // The wrapper must point at the element inside the deque, not at the local, which is gone on
  // return; hence the push first and back() afterwards.
  read_events_.push_back(std::move(r));
  // Keeps the time of the first add, not the smallest time: a later add with an earlier time does
  // not change it.
  if (!first_timestamp_) first_timestamp_ = when;
  return ReadEvent(shared_from_this(), read_events_.back());
}

SegmentEvent DownloadStatus::add_segment_request(std::uint64_t segnum, double when) {
  SegmentEventRecord r;
  r.segment_number = segnum;
  r.start_time = when;
  segment_events_.push_back(std::move(r));
  if (!first_timestamp_) first_timestamp_ = when;
  return SegmentEvent(shared_from_this(), segment_events_.back());
}

DYHBEvent DownloadStatus::add_dyhb_request(std::shared_ptr<IServer> server, double when) {
  DYHBRecord r;
  r.server = std::move(server);
  r.start_time = when;
  dyhb_requests_.push_back(std::move(r));
  // shared_from_this() throws std::bad_weak_ptr unless a std::shared_ptr already owns this status.
  // Server queries, like block requests, leave the first timestamp unset.
  return DYHBEvent(shared_from_this(), dyhb_requests_.back());
}

BlockRequestEvent DownloadStatus::add_block_request(std::shared_ptr<IServer> server,
                                                    ShareNumber shnum, std::uint64_t start,
                                                    std::uint64_t length, double when) {
  BlockRequestRecord r;
  r.server = std::move(server);
  r.shnum = shnum;
  r.start = start;
  r.length = length;
  r.start_time = when;
  block_requests_.push_back(std::move(r));
  return BlockRequestEvent(shared_from_this(), block_requests_.back());
}

// The finish time is given here or stays none, as no wrapper is returned to set it later. Neither
// timestamp of the status is affected.
void DownloadStatus::add_misc_event(std::string what, double start, std::optional<double> finish) {
  MiscEventRecord r;
  r.what = std::move(what);
  r.start_time = start;
  r.finish_time = finish;
  misc_events_.push_back(std::move(r));
}

void DownloadStatus::update_last_timestamp(double t) {
  // Completions may arrive out of order: 12.0 followed by 10.0 keeps 12.0.
  if (!last_timestamp_ || t > *last_timestamp_) last_timestamp_ = t;
}

double DownloadStatus::get_started() const { return first_timestamp_.value_or(0); }

// Sets merge repeated requests for one segment. Failed records stay in the list, so a retry of
// segment 3 reads "fetching segment 3; errors on segment 3", and the error part remains after the
// retry succeeds.
std::string DownloadStatus::get_status() const {
  std::set<std::uint64_t> outstanding;
  std::set<std::uint64_t> failed;
  for (const auto& ev : segment_events_) {
    if (!ev.finish_time) outstanding.insert(ev.segment_number);
    // An unset success compares unequal to false, so a segment still being fetched is not counted
    // as failed.
    if (ev.success == false) failed.insert(ev.segment_number);
  }
  std::string text = outstanding.empty() ? "idle" : "fetching " + segments_text(outstanding);
  if (!failed.empty()) text += "; errors on " + segments_text(failed);
  return text;
}

double DownloadStatus::get_progress() const {
  if (read_events_.empty()) return 0.0;
  std::uint64_t returned = 0;
  std::uint64_t total = 0;
  for (const auto& ev : read_events_) {
    // Only running reads count. With 25 of 100 bytes and 75 of 300 returned, the result is 100 /
    // 400 = 0.25; once the first read finishes it becomes 75 / 300, also 0.25, but in general the
    // value can drop when a read ends or a new one is added.
    if (ev.finish_time) continue;
    returned += ev.bytes_returned;
    total += ev.length;
  }
  // Reached when every read has finished, or the running ones have zero length; it also keeps the
  // division below from dividing by zero.
  if (total == 0) return 1.0;
  return static_cast<double>(returned) / static_cast<double>(total);
}

// Looks at reads alone: an outstanding segment or block request does not make the download active.
bool DownloadStatus::get_active() const {
  for (const auto& ev : read_events_) {
    if (!ev.finish_time) return true;
  }
  return false;
}

}  // namespace merva::immutable::downloader
