// The event loop's streaming contract (producers push or are pulled, a
// consumer receives `write`s) and the in-memory consumer that collects a
// file's bytes: `MemoryConsumer` and `download_to_data`.
//
// The contract's interfaces live in namespace merva beside Deferred: the core
// interfaces (a readable node's `read(consumer, offset, size)`) name them.
// Loop-thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"

namespace merva {

class IProducer {
 public:
  virtual ~IProducer() = default;
  // Stops for good; no more writes follow.
  virtual void stopProducing() = 0;
};

// Writes on its own once resumed, until paused.
class IPushProducer : public virtual IProducer {
 public:
  virtual void pauseProducing() = 0;
  virtual void resumeProducing() = 0;
};

// Writes (some) data each time it is resumed.
class IPullProducer : public virtual IProducer {
 public:
  virtual void resumeProducing() = 0;
};

class IConsumer {
 public:
  virtual ~IConsumer() = default;
  // `streaming`: the producer is an IPushProducer, else an IPullProducer.
  virtual void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) = 0;
  virtual void unregisterProducer() = 0;
  virtual void write(BytesView data) = 0;
  // `data` lies in `owner`, which a consumer that sends the bytes later may
  // keep instead of copying them. By default, write(data).
  virtual void write_shared(BytesView data, std::shared_ptr<const Bytes> owner) {
    static_cast<void>(owner);
    write(data);
  }
};

}  // namespace merva

namespace merva::util {

// Collects every write in `chunks` until the producer is unregistered.
class MemoryConsumer : public IConsumer {
 public:
  // A streaming producer is resumed once and then pushes by itself; a pull
  // producer is resumed again and again until it unregisters. Throws
  // std::invalid_argument when the producer is not of the kind `streaming`
  // says.
  void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override;
  void unregisterProducer() override { done = true; }
  void write(BytesView data) override { chunks.emplace_back(data.begin(), data.end()); }

  // All chunks joined.
  Bytes joined() const;

  std::vector<Bytes> chunks;
  bool done = false;
  std::shared_ptr<IProducer> producer;
};

// The bytes of readable node n from `offset`, `size` bytes long (to the end
// when std::nullopt): n.read(consumer, offset, size) into a MemoryConsumer,
// its chunks joined once the read has delivered.
template <class Node>
Deferred<Bytes> download_to_data(Node& n, std::uint64_t offset = 0,
                                 std::optional<std::uint64_t> size = std::nullopt) {
  auto consumer = std::make_shared<MemoryConsumer>();
  return n.read(consumer, offset, size).then([consumer](auto&&...) { return consumer->joined(); });
}

}  // namespace merva::util
