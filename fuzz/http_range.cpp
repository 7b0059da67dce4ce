// The HTTP headers the storage protocol parses: Range and Content-Range
// (their ranges are non-empty and format back to headers that parse to the
// same range), Content-Type and Accept.
#include "fuzz/fuzz_support.hpp"
#include "node/storage/http_common.hpp"

using namespace merva;
using namespace merva::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto range = parse_range_header(text)) {
    auto [start, end] = *range;
    FUZZ_CHECK(start < end);
    FUZZ_CHECK(parse_range_header(format_range_header(start, end - start)) == range);
  }
  if (auto range = parse_content_range(text)) {
    auto [start, end] = *range;
    FUZZ_CHECK(start < end);
    FUZZ_CHECK(parse_content_range(format_content_range(start, end)) == range);
  }
  (void)get_content_type(text);
  (void)accept_prefers(text, "application/cbor");
  return 0;
}
