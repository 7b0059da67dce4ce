// The form parser of the web gateway's POSTed bodies. The input's first
// byte chooses a body in memory or in a temporary file, its first line is
// the Content-Type and the rest the body. A form parses within its limits
// or fails with WebError 400 or 413; the fields it gives, written again as
// a form of the same type, parse back to the same fields (unless a part's
// name or filename holds a line break, which no header can carry again).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "node/web/common.hpp"
#include "node/web/form.hpp"

using namespace merva;
using namespace merva::web;

namespace {

const FormLimits LIMITS{.value_bytes = 2048, .header_bytes = 256, .parts = 32};

const TempFileFactory& tempfiles() {
  static const TempFileFactory factory =
      anonymous_tempfile_factory(std::filesystem::temp_directory_path().string());
  return factory;
}

struct Field {
  std::string name, value;
  std::optional<std::string> filename;
  bool operator==(const Field&) const = default;
};

std::vector<Field> flatten(const FormFields& fields, std::uint64_t body_size) {
  std::vector<Field> out;
  std::uint64_t total = 0;
  for (const auto& [name, field] : fields) {
    FUZZ_CHECK(field.filename.has_value() == (field.file != nullptr));
    std::string value = field.value;
    if (field.file) {
      FUZZ_CHECK(field.value.empty() && !field.filename->empty());
      value = field.file->read_all(body_size);
    } else {
      FUZZ_CHECK(value.size() <= LIMITS.value_bytes);
    }
    total += name.size() + value.size();
    out.push_back({name, std::move(value), field.filename});
  }
  FUZZ_CHECK(out.size() <= LIMITS.parts);
  FUZZ_CHECK(total <= body_size);
  return out;
}

std::string form_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A boundary that no part's bytes hold.
std::string boundary_for(const std::vector<Field>& fields) {
  for (int n = 0;; ++n) {
    std::string boundary = "fuzz-boundary-" + std::to_string(n);
    bool clash = false;
    for (const Field& f : fields) clash = clash || f.value.find(boundary) != std::string::npos;
    if (!clash) return boundary;
  }
}

std::pair<std::string, std::string> written(std::string_view type,
                                            const std::vector<Field>& fields) {
  std::string body;
  if (type == "application/x-www-form-urlencoded") {
    for (const Field& f : fields) {
      if (!body.empty()) body.push_back('&');
      body += url_quote_plus(f.name) + "=" + url_quote_plus(f.value);
    }
    return {std::string(type), body};
  }
  std::string boundary = boundary_for(fields);
  for (const Field& f : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + form_quoted(f.name);
    if (f.filename) body += "; filename=" + form_quoted(*f.filename);
    body += "\r\n\r\n" + f.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

std::shared_ptr<RequestBody> body_of(bool spooled, std::string_view contents) {
  if (!spooled) return RequestBody::of(contents);
  auto body = std::make_shared<RequestBody>(tempfiles());
  body->append(as_bytes_view(contents));
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool spooled = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string_view content_type = text.substr(0, newline), contents = text.substr(newline + 1);

  FormFields fields;
  try {
    fields = parse_form(content_type, *body_of(spooled, contents), LIMITS);
  } catch (const WebError& e) {
    FUZZ_CHECK(e.code() == 400 || e.code() == 413);
    return 0;
  }
  std::vector<Field> flat = flatten(fields, contents.size());
  // The type as the parser reads it (a trailing CR is a blank too).
  std::string type = ascii_lower(strip_blanks(content_type.substr(0, content_type.find(';'))));
  bool urlencoded = type == "application/x-www-form-urlencoded";
  // A quoted name or filename is taken byte for byte, line breaks included,
  // but a part's header line cannot carry one again: no round trip then.
  auto has_line_break = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
  for (const Field& f : flat) {
    if (!urlencoded && (has_line_break(f.name) || has_line_break(f.filename.value_or("")))) {
      return 0;
    }
  }
  auto [again_type, again_body] =
      written(urlencoded ? "application/x-www-form-urlencoded" : "multipart/form-data", flat);
  FormFields again;
  try {
    again = parse_form(
        again_type, *body_of(!spooled, again_body),
        {.value_bytes = LIMITS.value_bytes * 4, .header_bytes = 65536, .parts = LIMITS.parts});
  } catch (const WebError& e) {
    std::fprintf(stderr, "written again as %s: %s\n", again_type.c_str(), e.what());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(flatten(again, again_body.size()) == flat);
  return 0;
}
