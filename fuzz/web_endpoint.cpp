// The gateway's view of what reaches it from outside before any resource:
// the endpoint text of web.port ("tcp:", "ssl:", "unix:") and the request
// headers that decide a cross-site refusal (Host, Origin, Sec-Fetch-Site).
// The first byte picks which: even, the rest is an endpoint text, which
// parses or fails with std::invalid_argument, and one that parses is
// complete for its kind; odd, the rest is a method line and header lines,
// and the refusal is none, 403 (never for GET or HEAD) or 421 (only on a
// loopback listener, which the first byte's second bit makes).
#include "node/web/web_endpoint.hpp"

#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "node/web/request.hpp"

using namespace merva;
using web::WebEndpoint;

namespace {

void endpoint_text(std::string_view text) {
  WebEndpoint endpoint;
  try {
    endpoint = web::parse_web_endpoint(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  switch (endpoint.kind) {
    case WebEndpoint::Kind::unix_socket:
      FUZZ_CHECK(!endpoint.path.empty() && !endpoint.loopback_only());
      break;
    case WebEndpoint::Kind::ssl:
      FUZZ_CHECK(!endpoint.private_key.empty() && !endpoint.cert_key.empty());
      break;
    case WebEndpoint::Kind::tcp:
      FUZZ_CHECK(endpoint.path.empty() && endpoint.private_key.empty());
      break;
  }
}

void request_headers(std::string_view text, bool loopback_only) {
  web::Request req;
  std::size_t eol = text.find('\n');
  req.method = std::string(text.substr(0, eol));
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 1);
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(line.substr(colon + 1)));
  }
  auto refusal = web::cross_site_refusal(req, loopback_only);
  if (!refusal) return;
  FUZZ_CHECK(refusal->first == 403 || refusal->first == 421);
  FUZZ_CHECK(refusal->first != 421 || loopback_only);
  FUZZ_CHECK(refusal->first != 403 || (req.method != "GET" && req.method != "HEAD"));
  FUZZ_CHECK(!refusal->second.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    request_headers(text, data[0] & 2);
  } else {
    endpoint_text(text);
  }
  return 0;
}
