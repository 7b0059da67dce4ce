/*
 * Drives a producer from registration and gathers what it writes in memory, to be joined into one
 * buffer afterwards.
 */
#include "node/util/consumer.hpp"

#include <stdexcept>

namespace merva::util {

void MemoryConsumer::registerProducer(std::shared_ptr<IProducer> p, bool streaming) {
  producer = p;
  if (streaming) {
    auto* push = dynamic_cast<IPushProducer*>(p.get());
    if (!push) throw std::invalid_argument("MemoryConsumer: a streaming producer must push");
    push->resumeProducing();
    return;
  }
  // The loop below runs within this call, so a pull producer has unregistered by the time
  // registerProducer returns.
  auto* pull = dynamic_cast<IPullProducer*>(p.get());
  if (!pull) throw std::invalid_argument("MemoryConsumer: a non-streaming producer must pull");
  while (!done) pull->resumeProducing();
}

Bytes MemoryConsumer::joined() const {
  std::size_t total = 0;
  for (const auto& c : chunks) total += c.size();
  Bytes out;
  out.reserve(total);
  for (const auto& c : chunks) append(out, c);
  return out;
}

}  // namespace merva::util
