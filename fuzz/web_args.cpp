// The request target of a web gateway request and the argument readers
// the resources use. The input is the target as sent. Its query arguments
// and path segments, encoded again, parse back to the same; the access
// log's censoring leaves no value of a cap-bearing argument that the
// request would read; the readers of booleans, formats, offsets, `replace`
// and `t` fail only in the ways they document; and a redirect link that is
// accepted stays on the gateway's own host.
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "node/web/common.hpp"
#include "node/web/request.hpp"

using namespace merva;
using namespace merva::web;

namespace {

constexpr std::array<std::string_view, 5> CENSORED = {"uri", "private-key", "to_dir", "when_done",
                                                      "return_to"};
const std::string HOST = "127.0.0.1:3456";

std::string encoded(const QueryArgs& args) {
  std::string query;
  for (const auto& [name, values] : args.items()) {
    for (const std::string& value : values) {
      if (!query.empty()) query.push_back('&');
      query += url_quote_plus(name) + "=" + url_quote_plus(value);
    }
  }
  return query;
}

void check_query(std::string_view query) {
  QueryArgs args = parse_query_args(query);
  FUZZ_CHECK(parse_query_args(encoded(args)).items() == args.items());
  QueryArgs logged = parse_query_args(censor(query));
  for (std::string_view name : CENSORED) {
    const auto* read = args.find(name);
    if (!read) continue;
    const auto* shown = logged.find(name);
    FUZZ_CHECK(shown && shown->size() >= read->size());
    for (const std::string& value : *shown) FUZZ_CHECK(value == "[CENSORED]");
  }
}

void check_path(std::string_view path) {
  std::vector<std::string> segments = path_segments(path);
  FUZZ_CHECK(!segments.empty());
  std::string again;
  for (const std::string& segment : segments) again += "/" + url_quote(segment, "");
  FUZZ_CHECK(path_segments(again) == segments);
}

void check_link(const Request& req, std::string_view link) {
  std::string url;
  try {
    url = url_for_string(req, link);
  } catch (const WebError& e) {
    FUZZ_CHECK(e.code() == 400);
    return;
  }
  // A browser's target is a path; a relative link resolves below it.
  if (!req.path.starts_with('/') && !link.starts_with('/')) return;
  std::string base = "http://" + HOST;
  FUZZ_CHECK(url.starts_with(base + "/"));
  if (link.starts_with('/')) FUZZ_CHECK(url == base + std::string(link) && !link.starts_with("//"));
  for (unsigned char c : link) FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != '\\');
}

void check_readers(const Request& req) {
  fuzz::allow_only<WebError>([&] { (void)get_format(req); });
  fuzz::allow_only<WebError>([&] { (void)get_format(req, std::nullopt); });
  for (const auto& [name, values] : req.args.items()) {
    for (const std::string& value : values) {
      fuzz::allow_only<WebError>([&] { (void)boolean_of_arg(value); });
      fuzz::allow_only<WebError>([&] { (void)parse_replace_arg(value); });
      fuzz::allow_only<std::invalid_argument>([&] { (void)parse_offset_arg(value); });
      check_link(req, value);
    }
  }
  std::string t = get_t(req);
  constexpr std::string_view BLANKS = " \t\r\n\f\v";
  FUZZ_CHECK(t.empty() || (BLANKS.find(t.front()) == BLANKS.npos && BLANKS.find(t.back()) == BLANKS.npos));
  (void)should_create_intermediate_directories(req);
  std::string root = get_root(req);
  FUZZ_CHECK(root.size() == (req.postpath.size() == 0 ? 0 : 3 * req.postpath.size() - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Request req;
  req.method = size > 0 && (data[0] & 1) ? "POST" : "GET";
  req.uri = std::string(reinterpret_cast<const char*>(data), size);
  req.headers.emplace_back("Host", HOST);
  req.parse_target();
  FUZZ_CHECK(req.uri.starts_with(req.path));
  std::size_t question = req.uri.find('?');
  if (question != std::string::npos) check_query(std::string_view(req.uri).substr(question + 1));
  check_path(req.path);
  check_readers(req);
  (void)censored_target(req.uri);
  return 0;
}
