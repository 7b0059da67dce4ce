// Form bodies into fields; see form.hpp.
#include "node/web/form.hpp"

#include <algorithm>
#include <cctype>
#include <istream>

#include "node/web/common.hpp"

namespace merva::web {

namespace {

constexpr std::size_t READ_SIZE = 65536;

// The parameters of a header value after its first ";": name (lower case)
// to value, quoted strings unquoted.
std::map<std::string, std::string> header_params(std::string_view value) {
  std::map<std::string, std::string> params;
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    std::size_t eq = value.find('=', pos);
    // With no "=" left the scan ends and keeps the parameters found so far.
    if (eq == std::string_view::npos) break;
    std::string name = ascii_lower(strip_blanks(value.substr(pos, eq - pos)));
    pos = eq + 1;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    std::string param;
    if (pos < value.size() && value[pos] == '"') {
      // A quoted value may hold ";" and, behind a backslash, a quote. The search for the next ";"
      // starts at the closing quote, so one inside the quotes does not split the value.
      for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        param.push_back(value[pos]);
      }
      pos = value.find(';', pos);
    } else {
      std::size_t end = value.find(';', pos);
      // Without a further ";" `end` is npos: substr cuts the oversized length to what is left, and
      // the position npos ends the loop.
      param = std::string(strip_blanks(value.substr(pos, end - pos)));
      pos = end;
    }
    // emplace keeps the first value when a parameter is repeated.
    params.emplace(std::move(name), std::move(param));
  }
  return params;
}

// Walks the body once through a sliding buffer: parse consumes a delimiter, read_part everything
// up to and including the next one. Body and stream are held by reference, so both must outlive
// the reader.
class MultipartReader {
 public:
  MultipartReader(const RequestBody& body, std::istream& in, std::string boundary,
                  FormLimits limits)
      : body_(body), in_(in), delimiter_("\r\n--" + std::move(boundary)), limits_(limits) {}

  FormFields parse() {
    // The body begins with the first delimiter (without its CRLF) after
    // any preamble.
    buffer_ = "\r\n";
    if (!skip_to_delimiter()) throw WebError("malformed multipart form: no boundary", 400);
    FormFields fields;
    while (true) {
      fill(2);
      // Behind a delimiter, "--" closes the form and CRLF opens another part. A body that ends
      // here offers neither and is refused with 400.
      if (buffer_.starts_with("--")) return fields;
      if (!buffer_.starts_with("\r\n")) throw WebError("malformed multipart form", 400);
      buffer_.erase(0, 2);
      // Tested before the part is read: once 1000 fields are held (the default), a further part is
      // refused.
      if (fields.size() >= limits_.parts) throw WebError("too many form fields", 413);
      auto [name, field] = read_part();
      fields.emplace(std::move(name), std::move(field));
    }
  }

 private:
  // Reads until the buffer holds `n` bytes or the body ends.
  void fill(std::size_t n) {
    char chunk[READ_SIZE];
    // A read cut short by the end still delivers its gcount bytes and leaves the stream failed,
    // which ends this loop and is what the `!in_` tests of the callers see. Whole chunks are asked
    // for, so the buffer may grow beyond `n`.
    while (buffer_.size() < n && in_) {
      in_.read(chunk, sizeof chunk);
      buffer_.append(chunk, static_cast<std::size_t>(in_.gcount()));
      read_ += static_cast<std::uint64_t>(in_.gcount());
    }
  }

  bool skip_to_delimiter() {
    while (true) {
      std::size_t at = buffer_.find(delimiter_);
      if (at != std::string::npos) {
        buffer_.erase(0, at + delimiter_.size());
        return true;
      }
      if (!in_) return false;
      // A delimiter may straddle two reads, so a tail of its length is kept: with the boundary
      // "abc" that is 7 bytes.
      if (buffer_.size() > delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size());
      // Asking for more than is buffered forces a read, so each round either gains bytes or meets
      // the end.
      fill(buffer_.size() + READ_SIZE);
    }
  }

  std::pair<std::string, FormField> read_part() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > limits_.header_bytes) throw WebError("form part headers too large", 413);
      if (!in_) throw WebError("malformed multipart form: headers cut short", 400);
      fill(buffer_.size() + READ_SIZE);
    }
    // One read can bring in 65536 bytes, so the blank line may be found beyond the default limit
    // of 16384 without the test in the loop having run.
    if (end > limits_.header_bytes) throw WebError("form part headers too large", 413);
    std::string headers = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::string name;
    std::optional<std::string> filename;
    std::size_t pos = 0;
    while (pos <= headers.size()) {
      std::size_t eol = headers.find("\r\n", pos);
      std::string_view line = std::string_view(headers).substr(pos, eol - pos);
      // The last line has no CRLF of its own; a position past the size then ends the loop.
      pos = eol == std::string::npos ? headers.size() + 1 : eol + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (ascii_lower(strip_blanks(line.substr(0, colon))) != "content-disposition") continue;
      auto params = header_params(line.substr(colon + 1));
      name = params["name"];
      if (auto it = params.find("filename"); it != params.end()) filename = it->second;
    }
    FormField field;
    // An empty file name counts as none: filename="" leaves a part named "photo" a plain value,
    // but one named "file" is still a file.
    bool is_file = (filename && !filename->empty()) || name == "file";
    // A file part is a view of the body itself, from here to its delimiter.
    std::uint64_t file_start = position();
    if (is_file) field.filename = filename && !filename->empty() ? *filename : "unknown-filename";
    // The part's bytes run up to the next delimiter; all but a delimiter's
    // length of what is buffered can go to the part at once.
    while (true) {
      std::size_t at = buffer_.find(delimiter_);
      std::size_t take = at != std::string::npos              ? at
                         : buffer_.size() > delimiter_.size() ? buffer_.size() - delimiter_.size()
                                                              : 0;
      if (!is_file) {
        // Tested before appending, so the value held does not outgrow the limit; exactly
        // `value_bytes` still passes.
        if (field.value.size() + take > limits_.value_bytes) {
          throw WebError("form field too large: " + name, 413);
        }
        field.value.append(buffer_, 0, take);
      }
      if (at != std::string::npos) {
        // File bytes were dropped from the buffer as they passed, so the length comes from
        // offsets: with file_start 136, position() 60136 and `at` 500 the slice has 60500 bytes.
        if (is_file) field.file = body_.slice(file_start, position() + at - file_start);
        buffer_.erase(0, at + delimiter_.size());
        return {std::move(name), std::move(field)};
      }
      buffer_.erase(0, take);
      if (!in_) throw WebError("malformed multipart form: part cut short", 400);
      fill(buffer_.size() + READ_SIZE);
    }
  }

  // The body offset of buffer_'s first byte; only once that byte is the
  // body's (the CRLF put in front by parse is gone by the first part).
  std::uint64_t position() const { return read_ - buffer_.size(); }

  const RequestBody& body_;
  std::istream& in_;
  std::string delimiter_;
  FormLimits limits_;
  std::string buffer_;
  std::uint64_t read_ = 0;  // bytes read from the body
};

}  // namespace

FormFields parse_form(std::string_view content_type, const RequestBody& body, FormLimits limits) {
  // A type other than urlencoded is read as multipart, and so fails with 400 unless it carries a
  // boundary.
  std::string type = ascii_lower(strip_blanks(content_type.substr(0, content_type.find(';'))));
  FormFields fields;
  if (type == "application/x-www-form-urlencoded") {
    // The whole urlencoded body falls under the limit of one value, tested on its size before it
    // is read into memory.
    if (body.size() > limits.value_bytes) throw WebError("form too large", 413);
    QueryArgs args = parse_query_args(body.read_all(limits.value_bytes));
    for (const auto& [name, values] : args.items()) {
      for (const auto& value : values) fields.emplace(name, FormField{value, {}, {}});
    }
    if (fields.size() > limits.parts) throw WebError("too many form fields", 413);
    return fields;
  }
  std::string boundary = header_params(content_type)["boundary"];
  if (boundary.empty() || boundary.size() > 200) {
    throw WebError("multipart form without a usable boundary", 400);
  }
  // The stream stays a local here because the reader refers to it until parse returns.
  auto stream = body.open();
  return MultipartReader(body, *stream, boundary, limits).parse();
}

}  // namespace merva::web
