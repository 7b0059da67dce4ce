// The terminator; see terminator.hpp.
#include "node/node/terminator.hpp"

namespace merva::node {

void Terminator::register_stoppable(std::weak_ptr<immutable::downloader::IStoppable> object) {
  // Dead entries go now, so a long-running node does not collect them.
  std::erase_if(objects_, [](const auto& weak) { return weak.expired(); });
  objects_.push_back(std::move(object));
}

Deferred<void> Terminator::stop_service() {
  // Taken first: a stopping object may register another.
  auto objects = std::move(objects_);
  objects_.clear();
  for (const auto& weak : objects) {
    if (auto object = weak.lock()) object->stop();
  }
  return Service::stop_service();
}

}  // namespace merva::node
