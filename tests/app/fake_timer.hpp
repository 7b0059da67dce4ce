// The sync engine's timer under the test's hand: it records what was armed
// and fires only when told.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "app/services/sync_engine.hpp"

namespace merva::app::test {

class FakeTimer : public SyncTimer {
 public:
  void arm(int milliseconds, std::function<void()> fire) override {
    armed = milliseconds;
    fire_ = std::move(fire);
  }
  void cancel() override {
    armed.reset();
    fire_ = nullptr;
  }
  void fire() {
    auto fire = std::exchange(fire_, nullptr);
    armed.reset();
    fire();
  }
  std::optional<int> armed;

 private:
  std::function<void()> fire_;
};

}  // namespace merva::app::test
