// What an I2P SAM bridge answers: the input is one answer line, and also a
// destination in I2P base64. An answer parses to a topic, a kind and values
// (or SamError), and the values written back as a line parse back the same.
// A destination decodes only when it is I2P base64 throughout (its alphabet,
// at most two "=" at the end), to the bytes that encode back to it.
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "node/i2p/sam.hpp"

using namespace merva;
using namespace merva::i2p;

namespace {

std::string answer_line(const SamReply& reply) {
  std::string line = reply.topic + " " + reply.kind;
  for (const auto& [key, value] : reply.values) {
    // A quoted value holds no quote; a bare one holds no blank.
    bool quote = value.find('"') == std::string::npos;
    line += " " + key + "=" + (quote ? "\"" + value + "\"" : value);
  }
  return line;
}

void check_answer(std::string_view line) {
  SamReply reply;
  try {
    reply = parse_sam_reply(line);
  } catch (const SamError&) {
    return;
  }
  FUZZ_CHECK(!reply.topic.empty() && reply.topic.find(' ') == std::string::npos);
  FUZZ_CHECK(!reply.kind.empty() && reply.kind.find(' ') == std::string::npos);
  SamReply again = parse_sam_reply(answer_line(reply));
  FUZZ_CHECK(again.topic == reply.topic && again.kind == reply.kind);
  FUZZ_CHECK(again.values == reply.values);
}

bool i2p_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '~';
}

std::string i2p_base64_encode(BytesView bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '~' : c;
  return text;
}

void check_destination(std::string_view text) {
  Bytes bytes;
  try {
    bytes = i2p_base64_decode(text);
  } catch (const SamError&) {
    return;
  }
  std::string_view body = text.substr(0, text.find_last_not_of('=') + 1);
  FUZZ_CHECK(!text.empty() && text.size() % 4 == 0 && text.size() - body.size() <= 2);
  for (char c : body) FUZZ_CHECK(i2p_alphabet(c));
  FUZZ_CHECK(bytes.size() == text.size() / 4 * 3 - (text.size() - body.size()));
  // Unused low bits of the last character may differ; the bytes may not.
  std::string encoded = i2p_base64_encode(bytes);
  FUZZ_CHECK(encoded.size() == text.size());
  FUZZ_CHECK(i2p_base64_decode(encoded) == bytes);
  std::string host = destination_host(text);
  FUZZ_CHECK(host.size() == 52 + 8 && host.ends_with(".b32.i2p"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_answer(text);
  check_destination(text);
  return 0;
}
