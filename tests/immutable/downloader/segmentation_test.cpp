// Segmentation: which segments a range asks for, how delivered segments are
// cut, the repair of a wrong segment-size guess, pause/resume and stop.
#include "node/immutable/downloader/segmentation.hpp"

#include <gtest/gtest.h>

#include "node/util/eventloop.hpp"

namespace merva::immutable::downloader {
namespace {

Bytes pattern(std::uint64_t size) {
  Bytes b(size);
  for (std::uint64_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Serves segments of `file` with segment size `real`; the test says when.
class FakeSource : public ISegmentSource {
 public:
  FakeSource(Bytes file, std::uint64_t real, std::uint64_t guess)
      : file_(std::move(file)), real_(real), guess_(guess) {}

  struct Request {
    std::uint64_t segnum;
    Deferred<Segment> d;
    std::shared_ptr<Cancel> cancel;
  };

  std::pair<Deferred<Segment>, std::shared_ptr<Cancel>> get_segment(
      std::uint64_t segnum, std::optional<util::MessageId>) override {
    Deferred<Segment> d;
    auto cancel = std::make_shared<Cancel>([this](Cancel&) { ++cancelled; });
    requests.push_back({segnum, d, cancel});
    return {d, cancel};
  }
  std::optional<std::uint64_t> real_segment_size() const override {
    return known ? std::optional(real_) : std::nullopt;
  }
  std::uint64_t guessed_segment_size() const override { return guess_; }
  const std::string& get_si_prefix() const override { return prefix_; }

  // Answers the oldest open request with the real segment (the real size
  // becomes known, as the UEB would make it).
  void deliver() { answer(answered++); }
  // Answers request number `index`, whether or not those before it were.
  void answer(std::size_t index) {
    auto r = requests.at(index);
    known = true;
    std::uint64_t numsegs = (file_.size() + real_ - 1) / real_;
    if (r.segnum >= numsegs) {
      r.d.errback(BadSegmentNumberError("segnum too large"));
      return;
    }
    std::uint64_t start = r.segnum * real_;
    std::uint64_t end = std::min<std::uint64_t>(start + real_, file_.size());
    auto data = std::make_shared<const Bytes>(file_.begin() + start, file_.begin() + end);
    r.d.callback(Segment{start, data, 0.0});
  }
  std::vector<std::uint64_t> asked() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : requests) out.push_back(r.segnum);
    return out;
  }

  std::vector<Request> requests;
  std::size_t answered = 0;
  int cancelled = 0;
  bool known = false;

 private:
  Bytes file_;
  std::uint64_t real_;
  std::uint64_t guess_;
  std::string prefix_ = "aaaaaaaaaaaa";
};

class RecordingConsumer : public IConsumer {
 public:
  void registerProducer(std::shared_ptr<IProducer> p, bool streaming) override {
    if (keep_producer) producer = std::dynamic_pointer_cast<IPushProducer>(p);
    EXPECT_TRUE(streaming);
  }
  void unregisterProducer() override {
    producer.reset();
    unregistered = true;
  }
  void write(BytesView data) override {
    writes.emplace_back(data.begin(), data.end());
    if (pause_on_write) producer->pauseProducing();
  }
  Bytes joined() const {
    Bytes out;
    for (const auto& w : writes) append(out, w);
    return out;
  }
  std::shared_ptr<IPushProducer> producer;
  std::vector<Bytes> writes;
  bool unregistered = false;
  bool pause_on_write = false;
  bool keep_producer = true;
};

class SegmentationTest : public ::testing::Test {
 protected:
  Deferred<std::shared_ptr<IConsumer>> read(std::uint64_t offset, std::uint64_t size) {
    auto ev = std::make_shared<ReadEvent>(status_->add_read_event(offset, size, 0));
    read_ev_ = ev;
    seg_ = std::make_shared<Segmentation>(source_, offset, size, consumer_, ev);
    return seg_->start();
  }
  Bytes slice(std::uint64_t offset, std::uint64_t size) {
    return Bytes(file_.begin() + offset, file_.begin() + offset + size);
  }

  util::EventLoop loop_{util::ClockKind::test};
  Bytes file_ = pattern(300);
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>(file_, 100, 100);
  std::shared_ptr<RecordingConsumer> consumer_ = std::make_shared<RecordingConsumer>();
  std::shared_ptr<DownloadStatus> status_ = std::make_shared<DownloadStatus>(Bytes(16), 300);
  std::shared_ptr<ReadEvent> read_ev_;
  std::shared_ptr<Segmentation> seg_;
};

TEST_F(SegmentationTest, HeadOfFileAsksOnlySegmentZero) {
  auto d = read(0, 10);
  source_->deliver();
  loop_.poll();
  ASSERT_TRUE(d.succeeded());
  EXPECT_EQ(source_->asked(), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(consumer_->joined(), slice(0, 10));
  EXPECT_TRUE(consumer_->unregistered);
  EXPECT_EQ(read_ev_->record().bytes_returned, 10u);
}

TEST_F(SegmentationTest, RangeAcrossASegmentBoundaryWritesTwoPieces) {
  auto d = read(150, 100);
  source_->deliver();
  source_->deliver();
  loop_.poll();
  ASSERT_TRUE(d.succeeded());
  EXPECT_EQ(source_->asked(), (std::vector<std::uint64_t>{1, 2}));
  ASSERT_EQ(consumer_->writes.size(), 2u);
  EXPECT_EQ(consumer_->writes[0], slice(150, 50));
  EXPECT_EQ(consumer_->writes[1], slice(200, 50));
}

TEST_F(SegmentationTest, WrongGuessIsRepairedWithTheRealSize) {
  // Guessed 64-byte segments: offset 250 guesses segment 3, which with the
  // real 100-byte segments is [300, ...) past the end: BADSEGNUM, then the
  // segment that does cover 250.
  source_ = std::make_shared<FakeSource>(file_, 100, 64);
  auto d = read(250, 50);
  source_->deliver();
  source_->deliver();
  loop_.poll();
  ASSERT_TRUE(d.succeeded());
  EXPECT_EQ(source_->asked(), (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(consumer_->joined(), slice(250, 50));
}

TEST_F(SegmentationTest, WrongSegmentFromAGuessIsRetried) {
  // Guessed 60-byte segments: offset 130 guesses segment 2, which with the
  // real 100-byte segments is [200, 300) and does not cover 130.
  source_ = std::make_shared<FakeSource>(file_, 100, 60);
  auto d = read(130, 20);
  source_->deliver();
  source_->deliver();
  loop_.poll();
  ASSERT_TRUE(d.succeeded());
  EXPECT_EQ(source_->asked(), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(consumer_->joined(), slice(130, 20));
}

TEST_F(SegmentationTest, WrongSegmentWithTheRealSizeFails) {
  source_->known = true;
  auto d = read(130, 20);
  // A source that answers segment 1 with the bytes of segment 2.
  auto r = source_->requests.at(0);
  r.d.callback(Segment{200, std::make_shared<const Bytes>(slice(200, 100)), 0});
  loop_.poll();
  ASSERT_TRUE(d.failed());
  EXPECT_THROW(d.value(), WrongSegmentError);
  EXPECT_TRUE(consumer_->writes.empty());
  EXPECT_TRUE(consumer_->unregistered);
}

TEST_F(SegmentationTest, PausedConsumerGetsNoNextSegmentUntilResumed) {
  consumer_->pause_on_write = true;
  auto d = read(0, 300);
  source_->deliver();
  loop_.poll();
  EXPECT_EQ(source_->requests.size(), 1u);
  loop_.advance(2.5);
  EXPECT_EQ(source_->requests.size(), 1u);
  consumer_->pause_on_write = false;
  consumer_->producer->resumeProducing();
  loop_.poll();
  EXPECT_EQ(source_->requests.size(), 3u);  // the rest of the range, read ahead
  EXPECT_DOUBLE_EQ(read_ev_->record().paused_time, 2.5);
  source_->deliver();
  source_->deliver();
  loop_.poll();
  ASSERT_TRUE(d.succeeded());
  EXPECT_EQ(consumer_->joined(), file_);
}

TEST_F(SegmentationTest, StopFailsTheReadAndWithdrawsTheRequest) {
  auto d = read(0, 300);
  auto producer = consumer_->producer;
  producer->stopProducing();
  ASSERT_TRUE(d.failed());
  try {
    d.value();
    FAIL();
  } catch (const DownloadStopped& e) {
    EXPECT_STREQ(e.what(), "our Consumer called stopProducing()");
  }
  EXPECT_TRUE(consumer_->unregistered);
  EXPECT_EQ(source_->cancelled, 1);
  producer->stopProducing();  // a second stop changes nothing
  EXPECT_EQ(source_->cancelled, 1);
}

TEST_F(SegmentationTest, ReadEndsWhenNeitherCallerNorConsumerKeepsTheProducer) {
  // A consumer need not hold its producer, and the node's read keeps only
  // the completion: the outstanding request keeps the read going.
  consumer_->keep_producer = false;
  auto d = read(0, 300);
  seg_.reset();
  for (int i = 0; i < 3; ++i) {
    loop_.poll();
    source_->deliver();
  }
  loop_.poll();
  ASSERT_TRUE(d.succeeded());
  EXPECT_EQ(consumer_->joined(), file_);
  EXPECT_TRUE(consumer_->unregistered);
}

TEST_F(SegmentationTest, FailedSegmentEndsTheRead) {
  source_->known = true;
  auto d = read(0, 300);
  source_->requests.at(0).d.errback(NotEnoughSharesError("ran out of shares"));
  loop_.poll();
  ASSERT_TRUE(d.failed());
  EXPECT_THROW(d.value(), NotEnoughSharesError);
}

// Once the real segment size is known the read asks for READ_AHEAD
// segments at once, over a file of two read-aheads and two more segments.
class ReadAheadTest : public SegmentationTest {
 protected:
  static constexpr std::size_t AHEAD = Segmentation::READ_AHEAD;
  static constexpr std::size_t SEGMENTS = 2 * AHEAD + 2;
  void SetUp() override {
    file_ = pattern(100 * SEGMENTS);
    source_ = std::make_shared<FakeSource>(file_, 100, 100);
    source_->known = true;
  }
  static std::vector<std::uint64_t> first(std::size_t count) {
    std::vector<std::uint64_t> segnums(count);
    for (std::size_t i = 0; i < count; ++i) segnums[i] = i;
    return segnums;
  }
};

TEST_F(ReadAheadTest, SegmentsAnsweredOutOfOrderAreWrittenInOrder) {
  auto d = read(0, file_.size());
  ASSERT_EQ(source_->asked(), first(AHEAD));
  for (std::size_t i = AHEAD - 1; i > 0; --i) source_->answer(i);
  loop_.poll();
  EXPECT_TRUE(consumer_->writes.empty());
  EXPECT_EQ(source_->requests.size(), AHEAD);  // all still held, none asked beyond
  source_->answer(0);
  loop_.poll();
  EXPECT_EQ(consumer_->joined(), slice(0, 100 * AHEAD));
  EXPECT_EQ(source_->asked(), first(2 * AHEAD));
  for (std::size_t i = AHEAD; i < SEGMENTS; ++i) {
    source_->answer(i);
    loop_.poll();
  }
  ASSERT_TRUE(d.succeeded());
  EXPECT_EQ(consumer_->joined(), file_);
  EXPECT_EQ(consumer_->writes.size(), SEGMENTS);
}

TEST_F(ReadAheadTest, AConsumerThatStopsReadingStopsTheReadAhead) {
  consumer_->pause_on_write = true;
  auto d = read(0, file_.size());
  for (std::size_t i = 0; i < AHEAD; ++i) source_->answer(i);
  loop_.poll();
  loop_.advance(30);
  // One piece written, the rest held, and nothing more asked for while paused.
  EXPECT_EQ(consumer_->writes.size(), 1u);
  EXPECT_EQ(source_->requests.size(), AHEAD);
  consumer_->pause_on_write = false;
  consumer_->producer->resumeProducing();
  loop_.poll();
  EXPECT_EQ(consumer_->joined(), slice(0, 100 * AHEAD));
  EXPECT_EQ(source_->requests.size(), 2 * AHEAD);
  // A stop withdraws every request still out, and ends the read.
  consumer_->producer->stopProducing();
  EXPECT_EQ(source_->cancelled, static_cast<int>(AHEAD));
  ASSERT_TRUE(d.failed());
  EXPECT_THROW(d.value(), DownloadStopped);
  EXPECT_EQ(source_->requests.size(), 2 * AHEAD);
}

}  // namespace
}  // namespace merva::immutable::downloader
