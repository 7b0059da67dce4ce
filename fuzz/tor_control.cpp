// What a Tor control port answers: the input is its byte stream, cut into
// lines as the client reads them. Each reply the parser completes is well
// formed (one status of three digits, at least one line, no line or count
// past the bounds), or the parser refuses it with TorControlError; the
// keywords of every line, and the PROTOCOLINFO fields, read the same way,
// and keywords written back in quoted form read back to the same map.
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "node/tor/control.hpp"

using namespace merva;
using namespace merva::tor;

namespace {

std::string quoted_keywords(const std::map<std::string, std::string>& words) {
  std::string text;
  for (const auto& [key, value] : words) {
    if (!text.empty()) text.push_back(' ');
    text += key + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') text.push_back('\\');
      text.push_back(c);
    }
    text.push_back('"');
  }
  return text;
}

void check_keywords(std::string_view line) {
  std::map<std::string, std::string> words;
  try {
    words = parse_keywords(line);
  } catch (const TorControlError&) {
    return;
  }
  for (const auto& [key, value] : words) {
    FUZZ_CHECK(key.find_first_of(" =") == std::string::npos);
    FUZZ_CHECK(key.size() + value.size() <= line.size());
  }
  FUZZ_CHECK(parse_keywords(quoted_keywords(words)) == words);
}

void check_reply(const ControlReply& reply) {
  FUZZ_CHECK(reply.status >= 0 && reply.status <= 999);
  FUZZ_CHECK(!reply.lines.empty() && reply.lines.size() <= CONTROL_REPLY_LINES);
  for (const std::string& line : reply.lines) {
    FUZZ_CHECK(line.size() < CONTROL_LINE_LIMIT);
    check_keywords(line);
  }
  fuzz::allow_only<TorControlError>([&] {
    ProtocolInfo info = parse_protocol_info(reply);
    for (const std::string& method : info.methods) FUZZ_CHECK(method.find(',') == std::string::npos);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  ReplyParser parser;
  while (!stream.empty()) {
    std::size_t newline = stream.find('\n');
    // The client's reader stops at a line past the bound, or one never ended.
    if (newline == std::string_view::npos || newline >= CONTROL_LINE_LIMIT) break;
    std::string_view line = stream.substr(0, newline);
    stream.remove_prefix(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    bool complete;
    try {
      complete = parser.feed(line);
    } catch (const TorControlError&) {
      // The command fails; the client reads no further reply on this connection.
      return 0;
    }
    if (complete) check_reply(parser.take());
  }
  return 0;
}
