// What a relay server and the other side of an invitation send: the relay's
// messages (one per input line) given to a code exchange that joins with a
// fixed code and waits for the other side's first message, and the input
// as a whole taken as the inviter's settings message. Every failure must be
// one of the documented errors.
#include <deque>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "node/cli/code_exchange.hpp"
#include "node/cli/invite.hpp"

using namespace merva;
using namespace merva::cli;

namespace {

class ScriptedRelay final : public RelayConnection {
 public:
  explicit ScriptedRelay(std::string_view script) {
    std::size_t start = 0;
    while (start <= script.size()) {
      std::size_t end = script.find('\n', start);
      if (end == std::string_view::npos) end = script.size();
      lines_.emplace_back(script.substr(start, end - start));
      start = end + 1;
    }
  }
  void send(const std::string&) override {}
  std::string receive() override {
    if (lines_.empty()) throw CodeExchangeError("the relay connection ended");
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::deque<std::string> lines_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::allow_only<CodeExchangeError>([&] {
    CodeExchange exchange(std::make_unique<ScriptedRelay>(text), "merva.test/invite");
    exchange.set_code("7-acorn-zephyr");
    exchange.receive();
  });
  fuzz::allow_only<InviteSettingsError>([&] { parse_invite_settings(fuzz::input(data, size)); });
  return 0;
}
