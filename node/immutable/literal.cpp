/*
 * Serves reads of a file whose bytes sit in its cap. A read clamps the requested range, copies it
 * into a FileSender and registers that as a pull producer with the consumer. From then on the
 * consumer sets the pace, and the returned Deferred fires with the consumer at the end, or fails
 * if it stops early.
 */
#include "node/immutable/literal.hpp"

namespace merva::immutable {

namespace {

// A pull producer over bytes held in memory: one chunk per resumeProducing,
// then it unregisters and completes.
class FileSender : public IPullProducer, public std::enable_shared_from_this<FileSender> {
 public:
  FileSender(Bytes data, std::shared_ptr<IConsumer> consumer)
      : data_(std::move(data)), consumer_(std::move(consumer)) {}

  Deferred<std::shared_ptr<IConsumer>> begin() {
    auto result = done_;
    consumer_->registerProducer(shared_from_this(), false);
    return result;
  }
  // The end is reported on a call of its own, after the last chunk: 65537 bytes take three calls
  // (65536, 1, finish), an empty range one.
  void resumeProducing() override {
    if (finished_) return;
    if (sent_ < data_.size()) {
      std::uint64_t n = std::min<std::uint64_t>(LiteralFileNode::CHUNK_SIZE, data_.size() - sent_);
      BytesView chunk = BytesView(data_).subspan(sent_, n);
      // Advanced before the write, so a consumer that asks again from inside write gets the next
      // chunk, not this one twice.
      sent_ += n;
      consumer_->write(chunk);
      return;
    }
    finished_ = true;
    consumer_->unregisterProducer();
    done_.callback(consumer_);
  }
  void stopProducing() override {
    if (finished_) return;
    // Set before the consumer is called, so a nested call returns early and done_ fires once.
    finished_ = true;
    consumer_->unregisterProducer();
    done_.errback(std::runtime_error("Consumer asked us to stop producing"));
  }

 private:
  Bytes data_;
  std::shared_ptr<IConsumer> consumer_;
  std::uint64_t sent_ = 0;
  bool finished_ = false;
  Deferred<std::shared_ptr<IConsumer>> done_;
};

}  // namespace

bool ImmutableFileNodeBase::operator==(const Interface& other) const {
  auto* node = dynamic_cast<const ImmutableFileNodeBase*>(&other);
  return node != nullptr && *cap() == *node->cap();
}

LiteralFileNode::LiteralFileNode(std::shared_ptr<const LiteralFileURI> filecap)
    : u_(filecap ? std::move(filecap)
                 : throw std::invalid_argument("LiteralFileNode needs a literal cap")) {}

Deferred<std::shared_ptr<IConsumer>> LiteralFileNode::read(std::shared_ptr<IConsumer> consumer,
                                                           std::uint64_t offset,
                                                           std::optional<std::uint64_t> size) {
  const Bytes& data = u_->data();
  std::uint64_t start = std::min<std::uint64_t>(offset, data.size());
  std::uint64_t end = data.size();
  // Limiting size before adding keeps a huge size from wrapping. With 10 bytes, offset 4 and size
  // 100 give 4 to 10; offset 20 gives an empty range.
  if (size) end = std::min<std::uint64_t>(end, start + std::min(*size, end - start));
  auto sender = std::make_shared<FileSender>(Bytes(data.begin() + start, data.begin() + end),
                                             std::move(consumer));
  return sender->begin();
}

Deferred<std::shared_ptr<IReadable>> LiteralFileNode::get_best_readable_version() {
  return succeed(std::static_pointer_cast<IReadable>(shared_from_this()));
}

Deferred<std::shared_ptr<const ICheckResults>> LiteralFileNode::check(std::shared_ptr<IMonitor>,
                                                                      bool, bool) {
  // Succeeds with a null pointer, so callers must test the result before using it.
  return succeed(std::shared_ptr<const ICheckResults>());
}

Deferred<std::shared_ptr<const ICheckAndRepairResults>> LiteralFileNode::check_and_repair(
    std::shared_ptr<IMonitor>, bool, bool) {
  return succeed(std::shared_ptr<const ICheckAndRepairResults>());
}

}  // namespace merva::immutable
