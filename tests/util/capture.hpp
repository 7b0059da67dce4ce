// Test helper: captures, for the lifetime of the object, the failures
// reported as unhandled (Deferred's hook) and the messages of the message log
// as their text, so a test can assert what was reported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "node/util/deferred.hpp"
#include "node/util/log.hpp"

namespace merva::util::testing {

class Captured {
 public:
  Captured()
      : previous_(set_unhandled_failure_hook(
            [this](std::exception_ptr e) { unhandled.push_back(failure_text(e)); })) {
    message_log().add_sink(sink_);
  }
  ~Captured() {
    message_log().remove_sink(sink_);
    set_unhandled_failure_hook(std::move(previous_));
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // The messages logged so far at `level` or above, as text.
  std::vector<std::string> logged(LogLevel level = LogLevel::UNUSUAL) const {
    std::vector<std::string> out;
    for (const auto& m : sink_->messages) {
      if (m.level >= level) out.push_back(m.text());
    }
    return out;
  }

  std::vector<std::string> unhandled;

 private:
  struct Sink : LogSink {
    void write(const LogMessage& message) override { messages.push_back(message); }
    std::vector<LogMessage> messages;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  UnhandledFailureHook previous_;
};

}  // namespace merva::util::testing
