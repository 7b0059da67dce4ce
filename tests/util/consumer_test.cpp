/*
 * Drives a MemoryConsumer with a producer in both registration modes, and tests download_to_data
 * on top of it. Control passes back and forth: registerProducer leads to resumeProducing, which
 * writes into the consumer and unregisters after the last piece. No event loop takes part, so the
 * whole exchange is over when registerProducer returns and the tests can check the result at once.
 */
#include "node/util/consumer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace merva::util {
namespace {
using namespace merva::literals;

// Writes its pieces one per resume (pull) or all at once (push), then
// unregisters.
class PieceProducer : public IPullProducer, public IPushProducer {
 public:
  PieceProducer(IConsumer& consumer, std::vector<Bytes> pieces)
      : consumer_(consumer), pieces_(std::move(pieces)) {}
  void resumeProducing() override {
    ++resumes;
    if (pushing) {
      for (auto& p : pieces_) consumer_.write(p);
      consumer_.unregisterProducer();
      return;
    }
    // Two separate checks, not an if/else: the resume that writes the last piece also unregisters,
    // so three pieces take exactly three resumes. With no pieces at all, the first resume just
    // unregisters.
    if (next_ < pieces_.size()) consumer_.write(pieces_[next_++]);
    if (next_ == pieces_.size()) consumer_.unregisterProducer();
  }
  void pauseProducing() override {}
  void stopProducing() override {}
  bool pushing = false;
  int resumes = 0;

 private:
  // Held by reference, so the consumer must outlive the last resume.
  IConsumer& consumer_;
  std::vector<Bytes> pieces_;
  std::size_t next_ = 0;
};

TEST(MemoryConsumer, PullProducerIsResumedUntilDone) {
  MemoryConsumer c;
  auto p = std::make_shared<PieceProducer>(c, std::vector<Bytes>{"ab"_b, "c"_b, "de"_b});
  c.registerProducer(p, false);
  EXPECT_TRUE(c.done);
  EXPECT_EQ(p->resumes, 3);
  EXPECT_EQ(c.joined(), "abcde"_b);
}

TEST(MemoryConsumer, StreamingProducerIsResumedOnce) {
  MemoryConsumer c;
  auto p = std::make_shared<PieceProducer>(c, std::vector<Bytes>{"x"_b, "y"_b});
  p->pushing = true;
  c.registerProducer(p, true);
  EXPECT_EQ(p->resumes, 1);
  EXPECT_EQ(c.chunks, (std::vector<Bytes>{"x"_b, "y"_b}));
}

// A readable node whose read writes a range of its contents.
struct FakeNode {
  Bytes contents;
  Deferred<std::shared_ptr<IConsumer>> read(std::shared_ptr<IConsumer> consumer,
                                            std::uint64_t offset,
                                            std::optional<std::uint64_t> size) {
    // The end is clamped to the contents: of the 11 bytes of "hello world", offset 0 with size 5
    // ends at 5, and offset 6 without a size ends at 11. The offset itself is not clamped, so
    // callers keep it within the contents.
    std::uint64_t end =
        size ? std::min<std::uint64_t>(contents.size(), offset + *size) : contents.size();
    auto p = std::make_shared<PieceProducer>(
        *consumer, std::vector<Bytes>{Bytes(contents.begin() + offset, contents.begin() + end)});
    consumer->registerProducer(p, false);
    // The single piece was written inside registerProducer, so the Deferred may be returned
    // already fired.
    return succeed(consumer);
  }
};

TEST(MemoryConsumer, DownloadToDataJoinsTheRange) {
  FakeNode node{"hello world"_b};
  EXPECT_EQ(download_to_data(node).value(), "hello world"_b);
  EXPECT_EQ(download_to_data(node, 6).value(), "world"_b);
  EXPECT_EQ(download_to_data(node, 0, 5).value(), "hello"_b);
}

}  // namespace
}  // namespace merva::util
