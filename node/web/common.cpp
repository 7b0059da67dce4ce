// Arguments, failures, redirects, multi-format rendering and formatters;
// see common.hpp.
#include "node/web/common.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "node/core/errors.hpp"
#include "node/core/interfaces.hpp"
#include "node/dirnode/blacklist.hpp"
#include "node/mutable/common.hpp"
#include "node/util/abbreviate.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/time_format.hpp"
#include "node/util/value.hpp"
#include "node/web/html.hpp"

namespace merva::web {

namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF, which bytes from 0x80 up would be where char is signed.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string strip(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  // Blank or empty text has no first character to keep. Without this return, substr would be given
  // npos as its start and throw.
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

// `pattern` must take exactly one double. snprintf cuts a result longer than 63 characters short
// instead of writing past the buffer.
std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// A std::string and not a literal, so that the messages in humanize_exception can join it to
// literals and to what() with "+".
const std::string SHARES_LOST_TAIL =
    " You should perform a filecheck on this object to learn more.\n\nThe full error message "
    "is:\n";

}  // namespace

// --- Arguments -------------------------------------------------------------

std::vector<std::string> get_args(const Request& req, std::string_view argname) {
  // Query values come first and the form field last. get_arg takes the front one, so an argument
  // given in both places is read from the query.
  std::vector<std::string> values;
  if (const auto* query = req.args.find(argname)) values = *query;
  if (req.fields) {
    auto [begin, end] = req.fields->equal_range(std::string(argname));
    // A form that names a field twice is ambiguous; refuse it rather than guess.
    if (begin != end && std::next(begin) != end) {
      throw std::invalid_argument("form field given more than once: " + std::string(argname));
    }
    if (begin != end) values.push_back(begin->second.value);
  }
  return values;
}

std::optional<std::string> get_arg(const Request& req, std::string_view argname,
                                   std::optional<std::string> default_value) {
  std::vector<std::string> values = get_args(req, argname);
  // An argument that is present but empty counts as given: "?t=" yields "" and not the default.
  // For a repeated query argument the first value wins.
  if (!values.empty()) return values.front();
  return default_value;
}

void check_new_child_name(std::string_view name) {
  // Only the exact names "." and ".." are refused; a name that merely starts with dots, such as
  // "..a", passes.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw WebError("a child may not be named " + util::quote_output(name) +
                       ": names must not be empty, \".\" or \"..\", nor hold \"/\" or NUL",
                   400);
  }
}

bool if_none_match_holds(const Request& req, std::string_view etag) {
  // A missing header is read as an empty one, which skips the loop and gives false.
  std::string header = req.header("if-none-match").value_or("");
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t begin = header.find_first_not_of(" \t", pos);
    if (begin == std::string::npos) break;
    std::size_t end = header.find_first_of(" \t", begin);
    // For the last tag `end` is npos, and the huge length that results is clamped by substr to the
    // rest of the header.
    std::string_view tag = std::string_view(header).substr(begin, end - begin);
    if (tag == etag || tag == "*") return true;
    if (end == std::string::npos) break;
    pos = end;
  }
  return false;
}

std::string strip_blanks(std::string_view text) { return strip(text); }

// The result is UTF-8 whatever charset the request names: UTF-8 input is validated and copied,
// Latin-1 input is converted byte by byte, and any other charset gets 400.
std::string decode_name_arg(const Request& req, std::string_view name) {
  std::string charset = ascii_lower(strip(get_arg(req, "_charset", "utf-8").value()));
  if (charset == "utf-8" || charset == "utf8") {
    if (!is_valid_utf8(name)) throw WebError("name is not valid UTF-8", 400);
    return std::string(name);
  }
  if (charset == "latin-1" || charset == "latin1" || charset == "iso-8859-1") {
    std::string text;
    // Read as unsigned char so that bytes from 0x80 up compare as large values. Each of those
    // becomes two UTF-8 bytes: 0xe9 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
    for (unsigned char c : name) {
      if (c < 0x80) {
        text.push_back(static_cast<char>(c));
      } else {
        text.push_back(static_cast<char>(0xc0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3f)));
      }
    }
    return text;
  }
  throw WebError("unknown _charset '" + charset + "'", 400);
}

std::string get_t(const Request& req) { return strip(get_arg(req, "t", "").value()); }

// The text is matched without trimming, and an empty value is no boolean: "?verify=" reaches this
// function as "" and gets 400, while leaving the argument out gives the caller's default.
bool boolean_of_arg(std::string_view arg) {
  std::string lower = ascii_lower(arg);
  if (lower == "true" || lower == "t" || lower == "1" || lower == "on") return true;
  if (lower == "false" || lower == "f" || lower == "0" || lower == "off") return false;
  throw WebError("invalid boolean argument: '" + std::string(arg) + "'", 400);
}

Overwrite parse_replace_arg(std::string_view replace) {
  // This third choice has to be tested before boolean_of_arg, which would refuse it. The catch
  // below rewords that function's error so that it names the replace argument.
  if (ascii_lower(replace) == "only-files") return Overwrite::only_files;
  try {
    return boolean_of_arg(replace) ? Overwrite::yes : Overwrite::no;
  } catch (const WebError&) {
    throw WebError("invalid replace= argument: '" + std::string(replace) + "'", 400);
  }
}

std::optional<std::string> get_format(const Request& req,
                                      std::optional<std::string> default_format) {
  std::string arg = get_arg(req, "format", "").value();
  // `format` wins over `mutable`: "format=chk&mutable=true" gives CHK, and `mutable` is not even
  // parsed then. Without a format, a true `mutable` means SDMF, and otherwise the caller's default
  // stands.
  if (arg.empty()) {
    if (boolean_of_arg(get_arg(req, "mutable", "false").value())) return std::string("SDMF");
    return default_format;
  }
  std::string upper = ascii_upper(arg);
  if (upper == "CHK" || upper == "SDMF" || upper == "MDMF") return upper;
  throw WebError("Unknown format: " + arg + ", I know CHK, SDMF, MDMF", 400);
}

// Expects the upper-case names that get_format returns. An unset format compares unequal to both
// names, so it gives nullopt just as CHK does.
std::optional<int> get_mutable_type(const std::optional<std::string>& file_format) {
  if (file_format == "SDMF") return SDMF_VERSION;
  if (file_format == "MDMF") return MDMF_VERSION;
  return std::nullopt;
}

std::optional<std::int64_t> parse_offset_arg(const std::optional<std::string>& offset) {
  if (!offset) return std::nullopt;
  std::int64_t value = 0;
  std::string text = strip(*offset);
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The whole text must be one number. "12x" stops before `end`, and a value beyond 64 bits sets
  // `ec`; both throw. A leading "-" is accepted, so callers can receive a negative offset.
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw std::invalid_argument("invalid literal for offset: '" + *offset + "'");
  }
  return value;
}

bool should_create_intermediate_directories(const Request& req) {
  std::string t = get_t(req);
  // The listed operations are left out even though they arrive by PUT or POST. Other methods, such
  // as GET, give false for any `t`.
  return (req.method == "PUT" || req.method == "POST") && t != "delete" && t != "rename" &&
         t != "rename-form" && t != "check";
}

std::string get_root(const Request& req) {
  // Both halves of the path are counted, so the link stays the same however the segments are
  // divided between them. Three segments give "../../..", and none gives an empty string, to which
  // callers append a path starting with "/".
  std::size_t depth = req.prepath.size() + req.postpath.size();
  std::string link;
  for (std::size_t i = 0; i < depth; ++i) link += i ? "/.." : "..";
  return link;
}

// --- Redirects ---------------------------------------------------------------

std::string checked_local_link(std::string_view link) {
  // A scheme ("x:" before any "/", "?" or "#"), an authority ("//"), or a
  // backslash that browsers read as a slash would leave the gateway.
  std::size_t colon = link.find(':');
  // A colon counts as the end of a scheme only when no "/", "?" or "#" comes before it: "x:y" is
  // refused, "a/b:c" is accepted.
  bool has_scheme = colon != std::string_view::npos &&
                    link.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
  bool leaves = has_scheme || link.starts_with("//") || link.find('\\') != std::string_view::npos;
  // Browsers drop tabs and line breaks inside a URL, so "/", a tab and "/" would turn into "//"
  // after the test above. Line breaks would also be able to end the Location header early.
  for (unsigned char c : link) leaves = leaves || c < 0x20 || c == 0x7f;
  if (leaves)
    throw WebError("only links on this gateway are accepted, not '" + std::string(link) + "'", 400);
  return std::string(link);
}

std::string url_for_string(const Request& req, std::string_view url_string) {
  std::string link = checked_local_link(url_string);
  // A link starting with "/" replaces the whole path. Any other is put after the last "/" of the
  // request's path: on "/uri/abc/x" the link "y" leads to "/uri/abc/y".
  if (link.starts_with('/')) return req.host_url() + link;
  // Relative to the request's own path.
  std::string base = req.path.substr(0, req.path.rfind('/') + 1);
  // A path without any "/" makes rfind return npos, and adding 1 wraps that to 0, which leaves the
  // base empty.
  if (base.empty()) base = "/";
  return req.host_url() + base + link;
}

Response redirect_to(const Request& req, std::string_view url_string) {
  std::string url = url_for_string(req, url_string);
  Response response = html_response(
      302, "Moved", {html::element("a", {{"href", url}}, {html::text("click here")})});
  response.set_header("Location", url);
  return response;
}

std::string fill_uri_placeholder(std::string_view when_done, std::string_view cap) {
  std::string quoted = url_quote(cap, "/");
  std::string target;
  // Each placeholder is replaced, and the search resumes behind it in the original text, so
  // inserted text is not scanned again.
  for (std::size_t pos = 0;;) {
    std::size_t at = when_done.find("%(uri)s", pos);
    // When no placeholder is left `at` is npos, and substr clamps the length, so this copies the
    // remaining tail before the loop ends.
    target += when_done.substr(pos, at - pos);
    if (at == std::string_view::npos) break;
    target += quoted;
    // 7 is the length of "%(uri)s".
    pos = at + 7;
  }
  return target;
}

Deferred<Response> handle_when_done(Request& req, Deferred<Response> d) {
  if (req.dont_apply_extra_processing) return d;
  std::string when_done = get_arg(req, "when_done", "").value();
  if (when_done.empty()) return d;
  // Checked before the operation's result is awaited: a bad link fails the
  // request, whatever the operation did.
  checked_local_link(when_done);
  // `req` is captured by reference and must live until the operation completes, while `when_done`
  // is copied because the local is gone by then.
  return d.then([&req, when_done](Response response) {
    // The answers of the operations that make something are its cap.
    std::string_view body = response.body;
    bool is_cap =
        body.starts_with("URI:") || body.starts_with("ro.URI:") || body.starts_with("imm.URI:");
    // For a body that is not a cap the link is used as given, with any placeholder left in it.
    // redirect_to checks the final link once more, after the cap has been filled in.
    return redirect_to(req, is_cap ? fill_uri_placeholder(when_done, body) : when_done);
  });
}

// --- Responses and failures ---------------------------------------------------

Response text_plain(std::string text) { return text_response(200, "text/plain", std::move(text)); }

// Rethrowing lets the catch clauses choose by type, and the first match wins, so specific types
// have to stay above std::exception. `failure` must not be null. An empty status means the failure
// has no mapping, and the callers then answer 500.
std::pair<std::string, std::optional<unsigned>> humanize_exception(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EmptyPathnameComponentError&) {
    return {"The webapi does not allow empty pathname components, i.e. a double slash", 400};
  } catch (const ExistingChildError&) {
    return {"There was already a child by that name, and you asked me to not replace it.", 409};
  } catch (const NoSuchChildError& e) {
    return {"No such child: " + util::quote_output(e.arg_text(0), false), 404};
  } catch (const NotEnoughSharesError& e) {
    return {
        "NotEnoughSharesError: This indicates that some servers were unavailable, or that "
        "shares have been lost to server departure, hard drive failure, or disk "
        "corruption." +
            SHARES_LOST_TAIL + e.what(),
        410};
  } catch (const NoSharesError& e) {
    return {
        "NoSharesError: no shares could be found. Zero shares usually indicates a corrupt "
        "URI, or that no servers were connected, but it might also indicate severe "
        "corruption." +
            SHARES_LOST_TAIL + e.what(),
        410};
  } catch (const mutable_::UnrecoverableFileError&) {
    return {
        "UnrecoverableFileError: the directory (or mutable file) could not be retrieved, "
        "because there were insufficient good shares. This might indicate that no servers "
        "were connected, insufficient servers were connected, the URI was corrupt, or that "
        "shares have been lost due to server departure, hard drive failure, or disk "
        "corruption. You should perform a filecheck on this object to learn more.",
        410};
  } catch (const MustNotBeUnknownRWError& e) {
    std::string name = util::quote_output(e.arg_text(1));
    std::string first = "MustNotBeUnknownRWError: an operation to add a child named " + name +
                        " to a directory was given an unknown cap in a write slot.\n";
    // The flag chooses between two pieces of advice; when it is set, the text also covers a cap
    // that may really be an immutable readcap.
    if (e.arg_flag(2)) {
      return {first +
                  "If the cap is actually an immutable readcap, then using a webapi server that "
                  "supports a later version of Merva may help.\n\nIf you are using the webapi "
                  "directly, then specifying an immutable readcap in the read slot (ro_uri) of "
                  "the JSON PROPDICT, and omitting the write slot (rw_uri), would also work in "
                  "this case.",
              400};
    }
    return {first +
                "Using a webapi server that supports a later version of Merva may help.\n\nIf "
                "you are using the webapi directly, specifying a readcap in the read slot "
                "(ro_uri) of the JSON PROPDICT, as well as a writecap in the write slot if "
                "desired, would also work in this case.",
            400};
  } catch (const MustBeDeepImmutableError& e) {
    return {"MustBeDeepImmutableError: a cap passed to this operation for the child named " +
                util::quote_output(e.arg_text(1)) +
                ", needed to be immutable but was not. Either the cap is being added to an "
                "immutable directory, or it was originally retrieved from an immutable "
                "directory as an unknown cap.",
            400};
  } catch (const MustBeReadonlyError& e) {
    return {"MustBeReadonlyError: a cap passed to this operation for the child named " +
                util::quote_output(e.arg_text(1)) +
                ", needed to be read-only but was not. The cap is being passed in a read slot "
                "(ro_uri), or was retrieved from a read slot as an unknown cap.",
            400};
  } catch (const dirnode::FileProhibited& e) {
    return {"Access Prohibited: " + util::quote_output(e.reason(), false), 403};
  } catch (const WebError& e) {
    return {e.text(), e.code()};
  } catch (const FileTooLargeError& e) {
    return {std::string("FileTooLargeError: ") + e.what(), 413};
  } catch (const std::exception& e) {
    return {e.what(), std::nullopt};
  } catch (...) {
    return {"unknown failure", std::nullopt};
  }
}

Response error_page(unsigned code, std::string_view brief, std::string_view detail) {
  // Both strings go in as text nodes and not as markup, which matters because callers put request
  // arguments into them.
  std::vector<html::Node> body{html::element("h1", {}, {html::text("Error")}),
                               html::element("p", {}, {html::text(brief)})};
  if (!detail.empty()) body.push_back(html::element("p", {}, {html::text(detail)}));
  return html_response(code, std::to_string(code) + " - Error", std::move(body));
}

Response render_failure(const Request& req, std::exception_ptr failure) {
  auto [text, code] = humanize_exception(failure);
  if (code) return text_response(*code, "text/plain;charset=utf-8", std::move(text));
  std::string accept = req.header("accept").value_or("*/*");
  std::string trace = failure_text(failure);
  if (accept.find("*/*") != std::string::npos || accept.find("text/*") != std::string::npos ||
      accept.find("text/html") != std::string::npos) {
    return html_response(500, "Exception",
                         {html::element("h1", {}, {html::text("Exception")}),
                          html::element("pre", {}, {html::text(trace)})});
  }
  return text_response(500, "text/plain;charset=utf-8", trace);
}

// Mapped failures become an HTML error page here, and an unmapped one gives a fixed sentence
// without the detail that render_failure would show.
Response path_step_failure(std::exception_ptr failure) {
  auto [text, code] = humanize_exception(failure);
  if (code) return error_page(*code, text);
  return text_response(500, "text/html; charset=utf-8", "Internal Server Error");
}

Deferred<Response> MultiFormatResource::render(Request& req) {
  // The format comes from the argument, then from the resource's default, then "html".
  // render_format sees it in upper case, while the error message repeats the spelling the client
  // sent.
  std::optional<std::string> value = get_arg(req, format_argument(), format_default());
  if (!value) value = "html";
  std::string format = ascii_upper(*value);
  std::optional<Deferred<Response>> rendered = render_format(format, req);
  if (!rendered) {
    return succeed(
        error_page(400, "Bad Format", "Unknown " + format_argument() + " value: '" + *value + "'"));
  }
  return std::move(*rendered);
}

// --- Formatters ----------------------------------------------------------------

std::string abbreviate_size(std::optional<double> n) {
  if (!n) return "";
  // The comparisons are strict, so a value exactly on a limit stays in the smaller unit: 1000
  // gives "1000B", 1500 gives "1.5kB" and 1e9 gives "1000.00MB".
  if (*n > 1e9) return format("%1.2fGB", *n / 1e9);
  if (*n > 1e6) return format("%1.2fMB", *n / 1e6);
  if (*n > 1000) return format("%.1fkB", *n / 1000);
  return format("%.0fB", *n);
}

std::string abbreviate_rate(std::optional<double> r) {
  if (!r) return "";
  // There is no step above mega here: 2.5e9 prints as "2500.00MBps".
  if (*r > 1e6) return format("%1.2fMBps", *r / 1e6);
  if (*r > 1000) return format("%.1fkBps", *r / 1000);
  return format("%.0fBps", *r);
}

std::string abbreviate_time(std::optional<double> s) {
  if (!s) return "";
  // The limits are inclusive and tested from large to small: 2.5 gives "2.50s", 0.25 gives
  // "250ms", 0.0042 gives "4.2ms" and 0.00005 gives "50us".
  if (*s >= 10) return util::abbreviate_time(*s);
  if (*s >= 1.0) return format("%.2fs", *s);
  if (*s >= 0.01) return format("%.0fms", 1000 * *s);
  if (*s >= 0.001) return format("%.1fms", 1000 * *s);
  return format("%.0fus", 1000000 * *s);
}

std::optional<double> compute_rate(std::optional<double> bytes, std::optional<double> seconds) {
  // No rate exists for a missing value or for zero seconds, which also avoids dividing by zero.
  // abbreviate_rate turns the empty result into an empty string.
  if (!bytes || !seconds || *seconds == 0) return std::nullopt;
  return *bytes / *seconds;
}

// Seconds since the epoch with a fraction. The system clock can be set back, so a later call may
// return a smaller number.
double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Zero takes the plural too: only 1 gives an empty ending.
std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

std::string spaces_to_nbsp(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Only the plain space is replaced; tabs and line breaks pass through unchanged.
    if (c == ' ') {
      out += "\u00a0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string render_time_attr(double t) {
  // floor rounds down for times before the epoch as well, where a plain cast would round towards
  // zero: -0.5 becomes -1, not 0.
  std::time_t seconds = static_cast<std::time_t>(std::floor(t));
  // localtime_r fills this local struct in the machine's time zone, where plain localtime would
  // hand back storage shared by its callers.
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return util::format_time(local);
}

// The same text as render_time_attr, but with non-breaking spaces, so that a browser does not wrap
// a time in the middle.
std::string render_time(double t) { return spaces_to_nbsp(render_time_attr(t)); }

std::string render_time_delta(std::optional<double> t1, double t2) {
  return spaces_to_nbsp(util::format_delta(t1, t2));
}

}  // namespace merva::web
