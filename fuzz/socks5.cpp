// What a SOCKS5 proxy answers to a connect request: the first five bytes of
// the input are the head of the reply. The parser refuses with SocksError
// only, and what it asks for more is a whole address and port (at most a
// 255-byte name and two bytes). The rest of the input is a host name for a
// connect request, which must have the reply layout of its own address: the
// request with a success status in place of its command is a reply whose
// length the parser reads right.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "node/tor/socks5.hpp"

using namespace merva;
using namespace merva::tor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesView in = fuzz::input(data, size);
  BytesView head = in.subspan(0, std::min<std::size_t>(5, size));
  fuzz::allow_only<SocksError>([&] {
    std::size_t rest = socks5_reply_rest(head);
    FUZZ_CHECK(rest >= 2 && rest <= 255 + 2);
  });

  if (size < 7) return 0;
  std::uint16_t port = static_cast<std::uint16_t>(data[5] << 8 | data[6]);
  std::string host(reinterpret_cast<const char*>(data) + 7, size - 7);
  Bytes request;
  try {
    request = socks5_connect_request(host, port);
  } catch (const SocksError&) {
    FUZZ_CHECK(host.empty() || host.size() > 255);
    return 0;
  }
  FUZZ_CHECK(request.size() == 5 + host.size() + 2);
  Bytes reply = request;
  reply[1] = 0;
  FUZZ_CHECK(socks5_reply_rest(BytesView(reply).subspan(0, 5)) == reply.size() - 5);
  FUZZ_CHECK(std::string(reply.begin() + 5, reply.end() - 2) == host);
  FUZZ_CHECK((reply[reply.size() - 2] << 8 | reply.back()) == port);
  return 0;
}
