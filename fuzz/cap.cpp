// Cap strings (directory entries, the command line, web URLs): any string
// parses to a cap or an unknown one; a cap's string, and those of its weaker
// caps, parse back to caps with the same string.
#include "fuzz/fuzz_support.hpp"
#include "node/core/uri.hpp"

using namespace merva;

namespace {

// `cap`'s string parses to a cap of the same string.
void check_reparses(const ParsedURI& cap) {
  Bytes text = cap.to_string();
  auto again = from_string(text);
  FUZZ_CHECK(dynamic_cast<const UnknownURI*>(again.get()) == nullptr);
  FUZZ_CHECK(again->to_string() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool deep_immutable = data[0] & 1;
  auto parsed = from_string(fuzz::input(data + 1, size - 1), deep_immutable);
  FUZZ_CHECK(parsed != nullptr);
  if (dynamic_cast<const UnknownURI*>(parsed.get())) return 0;
  check_reparses(*parsed);
  if (auto readonly = parsed->get_readonly()) {
    check_reparses(*readonly);
    FUZZ_CHECK(readonly->is_readonly());
  }
  if (auto verifier = parsed->get_verify_cap()) check_reparses(*verifier);
  if (auto cap = std::dynamic_pointer_cast<const IURI>(parsed)) (void)cap->get_storage_index();
  return 0;
}
