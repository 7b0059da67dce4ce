// The terminator: a service of the client node that stops, when the node
// stops, every registered object that is still alive (the immutable download
// nodes register themselves). It holds them weakly: registering keeps nothing
// alive.
//
// Loop-thread only.
#pragma once

#include <memory>
#include <vector>

#include "node/immutable/downloader/common.hpp"
#include "node/util/service.hpp"

namespace merva::node {

class Terminator final : public util::Service, public immutable::downloader::ITerminator {
 public:
  void register_stoppable(std::weak_ptr<immutable::downloader::IStoppable> object) override;

  // Calls stop() on every registered object still alive, then stops.
  Deferred<void> stop_service() override;

 private:
  std::vector<std::weak_ptr<immutable::downloader::IStoppable>> objects_;
};

}  // namespace merva::node
