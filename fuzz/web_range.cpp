// What the web gateway's download reads from the request: the Range header
// and the name it puts into Content-Disposition. The input's first eight
// bytes are a file size, the rest the header (and the name). A range that
// parses selects bytes inside the file (first <= last < size), exactly the
// ones it names, or is refused with WebError 416; the attachment header
// holds no control character and its quoted and encoded names read back to
// the name without its control characters.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "node/web/common.hpp"
#include "node/web/filenode.hpp"
#include "node/web/request.hpp"

using namespace merva;
using namespace merva::web;

namespace {

void check_range(std::string_view header, std::uint64_t size) {
  auto range = parse_range_header(header);
  if (!range) return;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> selected;
  try {
    selected = selected_bytes(*range, size);
  } catch (const WebError& e) {
    FUZZ_CHECK(e.code() == 416);
    FUZZ_CHECK(range->suffix_length ? *range->suffix_length == 0 : range->first >= size);
    return;
  }
  if (!selected) {
    FUZZ_CHECK(size == 0);
    return;
  }
  auto [first, last] = *selected;
  FUZZ_CHECK(first <= last && last < size);
  if (range->suffix_length) {
    FUZZ_CHECK(last == size - 1 && last - first + 1 == std::min(*range->suffix_length, size));
  } else {
    FUZZ_CHECK(first == range->first && last == std::min(range->last.value_or(last), size - 1));
  }
}

void check_disposition(std::string_view name) {
  std::string header = content_disposition_attachment(name);
  for (unsigned char c : header) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  std::string visible;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f) visible.push_back(static_cast<char>(c));
  }
  std::string_view rest = header;
  constexpr std::string_view START = "attachment; filename=\"";
  FUZZ_CHECK(rest.starts_with(START));
  rest.remove_prefix(START.size());
  std::string quoted;
  while (!rest.empty() && rest.front() != '"') {
    if (rest.front() == '\\') rest.remove_prefix(1);
    FUZZ_CHECK(!rest.empty());
    quoted.push_back(rest.front());
    rest.remove_prefix(1);
  }
  FUZZ_CHECK(quoted == visible && rest.starts_with('"'));
  rest.remove_prefix(1);
  if (rest.empty()) return;
  constexpr std::string_view EXTENDED = "; filename*=UTF-8''";
  FUZZ_CHECK(rest.starts_with(EXTENDED));
  rest.remove_prefix(EXTENDED.size());
  FUZZ_CHECK(rest.find_first_of("\"; ") == std::string_view::npos);
  FUZZ_CHECK(percent_decode(rest) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  for (int i = 0; i < 8; ++i) file_size = file_size << 8 | data[i];
  // Mostly small files, so the ranges of short headers fall inside and outside.
  if (!(data[0] & 0x80)) file_size %= 4096;
  std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);
  check_range(text, file_size);
  check_disposition(text);
  return 0;
}
