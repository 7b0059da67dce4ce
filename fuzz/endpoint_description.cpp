// The client endpoint descriptions of merva.cfg (Tor's control and SOCKS
// ports, the I2P SAM bridge): "tcp:HOST:PORT", "tcp:host=H:port=P",
// "unix:PATH". A description parses or fails with std::invalid_argument; one
// that parses has a host and a port from 1 to 65535, or a path, and written
// again in the keyword form parses to the same endpoint.
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "node/util/endpoint_description.hpp"

using namespace merva;
using util::EndpointDescription;
using util::parse_endpoint_description;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  EndpointDescription endpoint;
  try {
    endpoint = parse_endpoint_description(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  std::string again;
  if (endpoint.is_unix) {
    FUZZ_CHECK(!endpoint.path.empty() && endpoint.host.empty());
    again = "unix:path=" + endpoint.path;
  } else {
    FUZZ_CHECK(!endpoint.host.empty() && endpoint.port != 0 && endpoint.path.empty());
    FUZZ_CHECK(endpoint.host.find(':') == std::string::npos);
    again = "tcp:host=" + endpoint.host + ":port=" + std::to_string(endpoint.port);
  }
  EndpointDescription reread = parse_endpoint_description(again);
  FUZZ_CHECK(reread.is_unix == endpoint.is_unix && reread.host == endpoint.host &&
             reread.port == endpoint.port && reread.path == endpoint.path);
  return 0;
}
