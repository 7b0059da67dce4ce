// The download status: progress and status texts, the wrappers that complete
// records, the last timestamp that never moves back, the per-process counter
// and the record keys the status pages read.
#include "node/immutable/downloader/status.hpp"

#include <gtest/gtest.h>

namespace merva::immutable::downloader {
namespace {

// Each call builds a separate status from the same two arguments, so records and timestamps from
// one test or loop pass never reach another.
std::shared_ptr<DownloadStatus> make_status() {
  return std::make_shared<DownloadStatus>(Bytes(16, 1), 1000);
}

TEST(DownloadStatus, NewStatusIsIdle) {
  auto ds = make_status();
  // With no read recorded, progress is 0.0, while a status whose only read has finished reports
  // 1.0, so the empty case must stay distinct from the completed one.
  EXPECT_EQ(ds->get_progress(), 0.0);
  EXPECT_EQ(ds->get_status(), "idle");
  EXPECT_FALSE(ds->get_active());
  EXPECT_FALSE(ds->first_timestamp());
  EXPECT_FALSE(ds->using_helper());
  EXPECT_EQ(ds->get_results(), nullptr);
}

TEST(DownloadStatus, ProgressOfUnfinishedReads) {
  auto ds = make_status();
  auto ev = ds->add_read_event(0, 100, 5.0);
  EXPECT_EQ(ds->first_timestamp(), 5.0);
  // 40 of the 100 requested bytes have been returned, so progress is 40 / 100 = 0.4 while the read
  // is open.
  ev.update(40, 0, 0);
  EXPECT_DOUBLE_EQ(ds->get_progress(), 0.4);
  EXPECT_TRUE(ds->get_active());
  // Finishing the read ends its part in the progress: the result is 1.0 although only 40 of the
  // 100 bytes were ever reported.
  ev.finished(7.0);
  EXPECT_EQ(ds->get_progress(), 1.0);
  EXPECT_FALSE(ds->get_active());
  EXPECT_EQ(ds->last_timestamp(), 7.0);
}

TEST(DownloadStatus, StatusTexts) {
  struct Case {
    std::vector<std::pair<std::uint64_t, int>> events;  // segnum, 0 open / 1 delivered / 2 failed
    std::string text;
  };
  // An event left open puts its segment in the fetching part, and a failed one puts it in the
  // errors part. In the first case segment 3 has nothing open, so the text starts with idle. In
  // the last, one request for 2 was delivered but another is still open, so 2 stays listed, and it
  // precedes 12 by number, not by request order or as text.
  std::vector<Case> cases = {
      {{{3, 1}, {3, 2}}, "idle; errors on segment 3"},
      {{{1, 0}, {2, 0}, {0, 2}}, "fetching segments 1,2; errors on segment 0"},
      {{{4, 0}}, "fetching segment 4"},
      {{{12, 0}, {2, 0}, {2, 1}}, "fetching segments 2,12"},
  };
  for (const auto& c : cases) {
    auto ds = make_status();
    for (auto [segnum, outcome] : c.events) {
      auto ev = ds->add_segment_request(segnum, 1.0);
      ev.activate(2.0);
      if (outcome == 1) ev.deliver(3.0, 0, 10, 0.5);
      if (outcome == 2) ev.error(3.0);
    }
    EXPECT_EQ(ds->get_status(), c.text);
  }
}

TEST(DownloadStatus, SegmentEventWrapper) {
  auto ds = make_status();
  auto ev = ds->add_segment_request(3, 1.0);
  // Delivery needs an earlier activation. The refused call leaves the event usable, as the later
  // delivery shows.
  EXPECT_THROW(ev.deliver(2.0, 0, 1, 0), std::logic_error);
  ev.activate(2.0);
  // A repeated activation is accepted but keeps the first time, 2.0.
  ev.activate(3.0);
  EXPECT_EQ(ev.record().active_time, 2.0);
  ev.deliver(4.0, 300, 100, 0.25);
  EXPECT_EQ(ev.record().success, true);
  EXPECT_EQ(ev.record().segment_start, 300u);
  EXPECT_EQ(ev.record().segment_length, 100u);
  EXPECT_EQ(ev.record().decode_time, 0.25);
}

TEST(DownloadStatus, LastTimestampNeverMovesBack) {
  auto ds = make_status();
  auto a = ds->add_dyhb_request(nullptr, 1.0);
  auto b = ds->add_block_request(nullptr, 2, 0, 100, 1.0);
  // The later time goes in first on purpose: if the error at 4.0 simply overwrote the last
  // timestamp, the expected 9.0 would be lost.
  b.finished(60, 9.0);
  a.error(4.0);
  EXPECT_EQ(ds->last_timestamp(), 9.0);
  EXPECT_EQ(a.record().success, false);
  EXPECT_EQ(b.record().response_length, 60u);
}

TEST(DownloadStatus, CountersDifferByOne) {
  auto a = make_status();
  auto b = make_status();
  // The counter is shared by the whole process and other tests advance it, so only the difference
  // between two consecutive statuses is predictable.
  EXPECT_EQ(b->get_counter(), a->get_counter() + 1);
}

TEST(DownloadStatus, RecordKeys) {
  auto ds = make_status();
  ds->add_read_event(0, 10, 1.0);
  ds->add_segment_request(0, 1.0);
  ds->add_dyhb_request(nullptr, 1.0).finished({0, 3}, 2.0);
  ds->add_block_request(nullptr, 3, 0, 1024, 2.0);
  ds->add_misc_event("satisfy", 2.0, 2.5);
  // Keys are collected in iteration order and compared as vectors, so the expected lists fix the
  // order of the keys as well as their names.
  auto keys = [](const Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, _] : v.as_map()) out.push_back(k.as_text());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(ds->read_events()[0].as_value()),
            (V{"start", "length", "start_time", "finish_time", "bytes_returned", "decrypt_time",
               "paused_time"}));
  EXPECT_EQ(keys(ds->segment_events()[0].as_value()),
            (V{"segment_number", "start_time", "active_time", "finish_time", "success",
               "decode_time", "segment_start", "segment_length"}));
  EXPECT_EQ(keys(ds->dyhb_requests()[0].as_value()),
            (V{"server", "start_time", "success", "response_shnums", "finish_time"}));
  EXPECT_EQ(keys(ds->block_requests()[0].as_value()),
            (V{"server", "shnum", "start", "length", "start_time", "finish_time", "success",
               "response_length"}));
  EXPECT_EQ(keys(ds->misc_events()[0].as_value()), (V{"what", "start_time", "finish_time"}));
  EXPECT_EQ(ds->dyhb_requests()[0].as_value().at("response_shnums"),
            Value::list({Value(0), Value(3)}));
  // The segment request was never delivered, yet its finish_time key is present and holds none.
  EXPECT_TRUE(ds->segment_events()[0].as_value().at("finish_time").is_none());
}

}  // namespace
}  // namespace merva::immutable::downloader
