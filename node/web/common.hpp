// What every resource of the web gateway shares (module `common`): reading
// query and form arguments, the fixed mapping of failures to statuses and
// texts, the error pages, the wrappers of path steps and renders, redirects
// after an operation (`when_done`, relative links only), resources with
// several formats, and the formatters of the HTML pages.
//
// Loop-thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/node_interfaces.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

class WebError : public std::runtime_error {
 public:
  explicit WebError(std::string text, unsigned code = 400)
      : std::runtime_error(text), text_(std::move(text)), code_(code) {}
  const std::string& text() const { return text_; }
  unsigned code() const { return code_; }

 private:
  std::string text_;
  unsigned code_;
};

class NeedOperationHandleError : public WebError {
 public:
  using WebError::WebError;
};

// --- Arguments -----------------------------------------------------------

// Query values of that name first, then the form field of that name.
std::optional<std::string> get_arg(const Request& req, std::string_view argname,
                                   std::optional<std::string> default_value = std::nullopt);
std::vector<std::string> get_args(const Request& req, std::string_view argname);
// "true", "t", "1", "on" / "false", "f", "0", "off" in any case; else
// WebError 400 "invalid boolean argument: '<arg>'".
bool boolean_of_arg(std::string_view arg);
// Overwrite::only_files for "only-files" in any case, else boolean_of_arg;
// WebError 400 "invalid replace= argument: '<arg>'".
Overwrite parse_replace_arg(std::string_view replace);
// "CHK", "SDMF" or "MDMF"; with no format, "SDMF" when mutable=true, else
// `default_format` (which may be none).
std::optional<std::string> get_format(const Request& req,
                                      std::optional<std::string> default_format = "CHK");
// SDMF_VERSION or MDMF_VERSION, or none.
std::optional<int> get_mutable_type(const std::optional<std::string>& file_format);
// None stays none; a value that is not an integer fails (unmapped: 500).
std::optional<std::int64_t> parse_offset_arg(const std::optional<std::string>& offset);
bool should_create_intermediate_directories(const Request& req);
// ".." once per segment of the request path, joined by "/".
std::string get_root(const Request& req);

// A name for a new child: WebError 400 when it is empty, "." or "..", or
// holds "/" or NUL. Children that already have such names stay usable.
void check_new_child_name(std::string_view name);

// True when the If-None-Match header, split at white space, holds `etag` or "*".
bool if_none_match_holds(const Request& req, std::string_view etag);

// The text without the white space around it.
std::string strip_blanks(std::string_view text);

// A name argument as text: its bytes decoded with the request's `_charset`
// ("utf-8" by default; "latin-1" and "iso-8859-1" are known too). Bytes
// that are not of that charset, or another charset, are WebError 400.
std::string decode_name_arg(const Request& req, std::string_view name);

// The argument `t`, stripped of blanks.
std::string get_t(const Request& req);

// A link the gateway may redirect to after an operation: only a path on the
// gateway itself ("/..." but not "//..."), or a relative reference without
// scheme or authority. Anything else is WebError 400, so a crafted link
// can never send the user (and a new cap in it) to another site.
std::string checked_local_link(std::string_view link);
// 302 to `url_string` (a checked local link) on the request's own host.
Response redirect_to(const Request& req, std::string_view url_string);
// The absolute URL of a checked local link, on the request's own scheme and host.
std::string url_for_string(const Request& req, std::string_view url_string);
// `when_done` with every "%(uri)s" replaced by the cap, percent-encoded
// ("/" kept).
std::string fill_uri_placeholder(std::string_view when_done, std::string_view cap);
// With a non-empty `when_done`, a successful result becomes the redirect to
// it, "%(uri)s" filled with the cap the operation answered; not while the request is marked
// `dont_apply_extra_processing` (a handler rendering another handler's answer applies it once
// itself).
Deferred<Response> handle_when_done(Request& req, Deferred<Response> d);

// --- Responses and failures ----------------------------------------------

Response text_plain(std::string text);
// (text, code); code none for failures without a mapped status.
std::pair<std::string, std::optional<unsigned>> humanize_exception(std::exception_ptr failure);
// The HTML error page of a path step: "<code> - Error", with the text as a paragraph.
Response error_page(unsigned code, std::string_view brief, std::string_view detail = {});
// A failed render: the mapped status with the text as plain text, or 500
// (an HTML "Exception" page for browsers, else plain text).
Response render_failure(const Request& req, std::exception_ptr failure);
// A path step's answer that is an error page; it stands for every path
// below it too.
class ErrorPageResource final : public Resource {
 public:
  ErrorPageResource(unsigned code, std::string brief) : code_(code), brief_(std::move(brief)) {}
  bool is_leaf() const override { return true; }
  Deferred<Response> render(Request&) override {
    return succeed(error_page(code_, brief_, "no details"));
  }

 private:
  unsigned code_;
  std::string brief_;
};

// A failed path step: the error page of the mapped status, or a plain 500.
Response path_step_failure(std::exception_ptr failure);

// A resource that renders several formats chosen by an argument.
class MultiFormatResource : public Resource {
 public:
  Deferred<Response> render(Request& req) override;

 protected:
  virtual std::string format_argument() const { return "t"; }
  virtual std::optional<std::string> format_default() const { return std::nullopt; }
  // The render operations by upper-cased format name ("HTML", "JSON", ...).
  virtual std::optional<Deferred<Response>> render_format(const std::string& format,
                                                          Request& req) = 0;
};

// --- Formatters ------------------------------------------------------------

// Now, in seconds since the epoch (the pages' clock where none is given).
double wall_clock_now();

std::string abbreviate_size(std::optional<double> n);
std::string abbreviate_rate(std::optional<double> r);
std::string abbreviate_time(std::optional<double> s);
std::optional<double> compute_rate(std::optional<double> bytes, std::optional<double> seconds);
std::string plural(std::size_t n);
// Local time "%Y-%m-%d %H:%M:%S" with blanks as no-break spaces (and
// without the replacement, for attributes).
std::string render_time(double t);
std::string render_time_attr(double t);
std::string render_time_delta(std::optional<double> t1, double t2);
std::string spaces_to_nbsp(std::string_view text);

}  // namespace merva::web
