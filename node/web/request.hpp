// One HTTP request of the web gateway as the resources see it
// (`MervaNUSKRequest`): method, target, query arguments, form fields of a
// POSTed form, headers, the body (memory or temporary file), the peer's
// address and the time processing began; plus the text helpers the request
// and the access log need (query parsing, percent-encoding, censoring caps).
//
// Arguments and form values are byte strings held in std::string (HTTP
// carries bytes); callers that make caps of them convert explicitly.
// Loop-thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/web/body.hpp"

namespace merva::web {

// Names to values in order of first appearance, each name's values in order.
class QueryArgs {
 public:
  void add(std::string name, std::string value);
  // None when the name never appeared.
  const std::vector<std::string>* find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::vector<std::string>>>& items() const {
    return items_;
  }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> items_;
  // Each name's place in items_: a form of many names is read in one pass.
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The query of a request target: items separated by "&" or ";", each split
// at its first "=" (an item without "=" is dropped), "+" read as a space,
// percent-escapes decoded, empty values kept.
QueryArgs parse_query_args(std::string_view query);

// Percent-escapes decoded ("+" as a space when `plus_as_space`); a "%" not
// followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// Every byte other than ASCII letters, digits, "_.-~" and those in `safe`
// written as "%XX" (upper-case hex).
std::string url_quote(std::string_view text, std::string_view safe = "/");
// As a query needs it: spaces as "+", everything else but the unreserved
// bytes and `safe` percent-encoded.
std::string url_quote_plus(std::string_view text, std::string_view safe = "");

// The query with the values of "uri", "private-key", "to_dir", "when_done"
// and "return_to" shown as "[CENSORED]" and every pair encoded again; the
// pairs are split at "&" and ";" as parse_query_args splits them.
std::string censor(std::string_view query);
// The request target as the access log shows it: a path below a cap-taking
// route replaced by the route and "[CENSORED]", the query censored.
std::string censored_target(std::string_view target);

// A form field of a POSTed form. A file part (one with a MIME file name,
// or the part named "file") carries its contents in `file` and its name in
// `filename`; other parts carry `value`.
struct FormField {
  std::string value;
  std::optional<std::string> filename;
  std::shared_ptr<RequestBody> file;
};
using FormFields = std::multimap<std::string, FormField>;

class Request {
 public:
  std::string method;
  // The request target as sent, and its path (before any "?", still
  // percent-encoded).
  std::string uri;
  std::string path;
  unsigned version = 11;  // 10 or 11
  QueryArgs args;
  // Only for a POST whose body is a form.
  std::optional<FormFields> fields;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<RequestBody> body = std::make_shared<RequestBody>();
  // What the resource asked to see the body as it arrived (Resource::observe_body).
  std::shared_ptr<BodyObserver> body_observer;
  std::string client_ip;
  // "http", or "https" on a TLS endpoint.
  std::string scheme = "http";
  // Seconds since the epoch.
  double processing_started_timestamp = 0;
  // The path segments (decoded) consumed so far and still to walk.
  std::vector<std::string> prepath, postpath;
  // The site's temporary files, for form parts and bodies made later.
  TempFileFactory make_tempfile;
  // Set by the directory upload when it renders a child handler itself.
  bool dont_apply_extra_processing = false;
  // The directories this request has passed through (their read caps), so
  // a directory that links to one before it ends the walk instead of
  // looping (directory.cpp).
  std::vector<std::string> directories_walked;

  // The last value of a header (names compared without case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // "<scheme>://host[:port]" of the request's own URL (from Host).
  std::string host_url() const;
  // Fills path, args, prepath/postpath from `uri`.
  void parse_target();
};

// Why a request is refused before anything else is done with it, as
// (status, text), or none. A state-changing request (any method but GET and
// HEAD) from a page of another site: 403 when its Origin's host and port
// differ from its Host, or when Sec-Fetch-Site says "cross-site". With a
// listener on loopback only (`loopback_only`), a Host that is neither
// "localhost" nor a loopback address: 421, so a page reached through a
// rebound DNS name cannot read the gateway. Requests without these headers
// (the command line, curl, the app) pass.
std::optional<std::pair<unsigned, std::string>> cross_site_refusal(const Request& req,
                                                                   bool loopback_only);

// ASCII letters in lower case (header names, media types, arguments).
std::string ascii_lower(std::string_view text);

// The segments of a request path after its leading "/" (split at "/",
// each percent-decoded); "/" alone gives one empty segment.
std::vector<std::string> path_segments(std::string_view path);

}  // namespace merva::web
