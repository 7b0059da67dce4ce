// JSON writer with byte strings, and the JSON reader (nlohmann's SAX parser
// feeding Values directly, without an intermediate document).
#include "node/util/jsonbytes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace merva::util::jsonbytes {

namespace {

// Valid UTF-8 is returned as it is. Otherwise valid sequences are copied and each bad byte either
// becomes the four characters \xNN or, without `any_bytes`, raises an error with its byte
// position. The bytes 61 ff give a\xff as text, which write_string then puts in the JSON as
// "a\\xff", since it escapes the backslash. The result cannot be told apart from text that held
// those characters to begin with.
std::string text_of_utf8(BytesView bytes, bool any_bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 8);
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t n = utf8_sequence_length(raw, pos);
    if (n > 0) {
      out.append(raw, pos, n);
      pos += n;
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(raw[pos]));
    if (!any_bytes) {
      throw UnicodeDecodeError("bytes are not UTF-8: cannot decode byte " +
                               std::string(escape + 1) + " at position " + std::to_string(pos));
    }
    out += escape;
    ++pos;
  }
  return out;
}

// Shared by values and keys. As a value the three words stand unquoted, which replace_non_finite
// undoes on reading; as a key they end up inside quotes and read back as plain text.
std::string json_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return float_text(d);
}

// \uXXXX with lower-case digits; `code_point` is at most 0xffff.
void append_escaped_code_point(std::string& out, unsigned code_point) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char escape[6] = {'\\',
                    'u',
                    kDigits[(code_point >> 12) & 0xf],
                    kDigits[(code_point >> 8) & 0xf],
                    kDigits[(code_point >> 4) & 0xf],
                    kDigits[code_point & 0xf]};
  out.append(escape, sizeof escape);
}

// Writes `text` (UTF-8) as a JSON string with only printable ASCII inside.
void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      // Append the whole run of characters that need no escape at once.
      std::size_t end = pos + 1;
      while (end < text.size()) {
        unsigned char d = static_cast<unsigned char>(text[end]);
        if (d < 0x20 || d >= 0x7f || d == '"' || d == '\\') break;
        ++end;
      }
      out.append(text, pos, end - pos);
      pos = end;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        ++pos;
        continue;
      case '\\':
        out += "\\\\";
        ++pos;
        continue;
      case '\b':
        out += "\\b";
        ++pos;
        continue;
      case '\f':
        out += "\\f";
        ++pos;
        continue;
      case '\n':
        out += "\\n";
        ++pos;
        continue;
      case '\r':
        out += "\\r";
        ++pos;
        continue;
      case '\t':
        out += "\\t";
        ++pos;
        continue;
      default:
        break;
    }
    std::size_t n = utf8_sequence_length(text, pos);
    if (n == 0) {
      // Bad text is an error here even when the writer accepts any bytes: that option acts in
      // text_of_utf8, which only byte strings pass through.
      throw std::invalid_argument("JSON: text is not UTF-8: " + Value(std::string(text)).repr());
    }
    // The mask strips the length bits of the lead byte, and each following byte adds six bits. For
    // e2 82 ac, n is 3, so e2 & 0x0f gives 2, then 0x82, then 0x20ac.
    unsigned code_point = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t i = 1; i < n; ++i) {
      code_point = code_point << 6 | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
    }
    pos += n;
    if (code_point > 0xffff) {
      code_point -= 0x10000;
      append_escaped_code_point(out, 0xd800 | (code_point >> 10));
      append_escaped_code_point(out, 0xdc00 | (code_point & 0x3ff));
    } else {
      append_escaped_code_point(out, code_point);
    }
  }
  out.push_back('"');
}

// Appends one value to a single output string by recursion; `level` counts the enclosing
// containers and matters only for indentation. The options are held by reference and must outlive
// the writer.
class Writer {
 public:
  Writer(bool any_bytes, const JSONOptions& options)
      : any_bytes_(any_bytes),
        options_(options),
        item_separator_(options.item_separator.value_or(options.indent ? "," : ", ")),
        key_separator_(options.key_separator.value_or(": ")) {}

  // Moves the output away, so a writer serves one call.
  std::string take(const Value& v) {
    write(v, 0);
    return std::move(out_);
  }

 private:
  void write(const Value& v, int level) {
    switch (v.kind()) {
      case Value::Kind::none:
        out_ += "null";
        return;
      case Value::Kind::boolean:
        out_ += v.as_bool() ? "true" : "false";
        return;
      case Value::Kind::integer:
        out_ += v.repr();
        return;
      case Value::Kind::floating:
        out_ += json_float(v.as_double());
        return;
      case Value::Kind::bytes:
        write_string(out_, text_of_utf8(v.as_bytes(), any_bytes_));
        return;
      case Value::Kind::text:
        write_string(out_, v.as_text());
        return;
      case Value::Kind::list:
      case Value::Kind::tuple:
      case Value::Kind::set:
        write_list(v.items(), level);
        return;
      case Value::Kind::map:
        write_map(v.as_map(), level);
        return;
    }
  }

  // Opens a container; returns the separator between its items.
  std::string open(char bracket, int level) {
    // With an indent of 2 at level 0, the first item goes on a new line after two spaces, and the
    // returned separator is the item separator followed by the same line break and spaces. An
    // indent of 0 still breaks lines, as only an absent indent means one line.
    out_.push_back(bracket);
    if (!options_.indent) return item_separator_;
    std::string newline_indent = "\n" + std::string(indent_width(level + 1), ' ');
    out_ += newline_indent;
    return item_separator_ + newline_indent;
  }

  void close(char bracket, int level) {
    // The closing bracket lines up with the line that opened the container, one level less than
    // its items.
    if (options_.indent) out_ += "\n" + std::string(indent_width(level), ' ');
    out_.push_back(bracket);
  }

  std::size_t indent_width(int level) const {
    // A negative indent counts as 0. Callers must first check that an indent is set.
    return static_cast<std::size_t>(std::max(0, *options_.indent) * level);
  }

  void write_list(const Value::List& items, int level) {
    // Returns before `open`, so an empty list stays [] even with indentation.
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    std::string separator = open('[', level);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += separator;
      write(items[i], level + 1);
    }
    close(']', level);
  }

  // A key as the text JSON writes for it.
  std::string key_text(const Value& key) const {
    switch (key.kind()) {
      case Value::Kind::text:
        return key.as_text();
      case Value::Kind::bytes:
        return text_of_utf8(key.as_bytes(), any_bytes_);
      case Value::Kind::floating:
        return json_float(key.as_double());
      case Value::Kind::boolean:
        return key.as_bool() ? "true" : "false";
      case Value::Kind::none:
        return "null";
      case Value::Kind::integer:
        return key.repr();
      default:
        // Lists, tuples, sets and maps have no key form. By now part of the output may have been
        // written, but the exception discards it along with the writer.
        throw std::invalid_argument(
            "JSON: keys must be text, bytes, integer, float, bool or none, not " +
            std::string(key.kind_name()) + " " + key.repr());
    }
  }

  void write_entry(const Value& key, const Value& value, int level) {
    // Text keys skip key_text, which would copy them.
    if (key.is_text()) {
      write_string(out_, key.as_text());
    } else {
      write_string(out_, key_text(key));
    }
    out_ += key_separator_;
    write(value, level + 1);
  }

  void write_map(const ValueMap& map, int level) {
    if (map.empty()) {
      out_ += "{}";
      return;
    }
    // Only byte-string keys can change into a key that is already there, so a map without them
    // needs no merging.
    bool has_bytes_key =
        std::any_of(map.begin(), map.end(), [](const auto& e) { return e.first.is_bytes(); });
    std::string separator = open('{', level);
    if (!has_bytes_key && !options_.sort_keys) {
      // The common case: entries as they stand.
      bool first = true;
      for (const auto& [key, value] : map) {
        if (!first) out_ += separator;
        first = false;
        write_entry(key, value, level);
      }
      close('}', level);
      return;
    }
    // Keys as they are once byte strings are text. A byte-string key that
    // becomes an existing text key merges with it: first position, last value.
    std::vector<std::pair<Value, const Value*>> entries;
    entries.reserve(map.size());
    // Maps each converted key to its index in `entries`. It is filled only when the map has a
    // byte-string key.
    std::unordered_map<Value, std::size_t, ValueHash> position;
    for (const auto& [key, value] : map) {
      if (!has_bytes_key) {
        entries.emplace_back(key, &value);
        continue;
      }
      Value text_key = key.is_bytes() ? Value(text_of_utf8(key.as_bytes(), any_bytes_)) : key;
      // For the entries b"a": 1, "b": 2, "a": 3 in that order, the third finds index 0 taken and
      // replaces only the value pointer there, which gives "a": 3, "b": 2.
      auto [it, added] = position.emplace(text_key, entries.size());
      if (added) {
        entries.emplace_back(std::move(text_key), &value);
      } else {
        entries[it->second].second = &value;
      }
    }
    if (options_.sort_keys) {
      // Sorting comes after the merge, so byte-string keys are ordered by their converted text.
      // Other keys are compared as Values, not by the text key_text makes of them.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    bool first = true;
    for (const auto& [key, value] : entries) {
      if (!first) out_ += separator;
      first = false;
      write_entry(key, *value, level);
    }
    close('}', level);
  }

  bool any_bytes_;
  const JSONOptions& options_;
  std::string item_separator_;
  std::string key_separator_;
  std::string out_;
};

// The writer puts non-finite floats as NaN, Infinity and -Infinity, which
// JSON lacks. So that what it wrote reads back, those words (outside
// strings) are replaced by a number the parser takes, and the builder puts
// the float back by the number's position among all numbers of the text.
struct NonFinite {
  std::string text;
  // Keyed by the count of numbers before it, from 0. In [1, NaN, "2", -Infinity] the entries are 1
  // and 2, since digits inside a string do not count.
  std::unordered_map<std::size_t, double> by_number;
};

// Returns nothing when neither word occurs, so the usual input is parsed without a copy. The words
// may also turn up only inside strings; then the copy equals the input and the map is empty.
std::optional<NonFinite> replace_non_finite(std::string_view text) {
  if (text.find("NaN") == std::string_view::npos && text.find("Infinity") == std::string_view::npos) {
    return std::nullopt;
  }
  NonFinite out;
  out.text.reserve(text.size());
  std::size_t numbers = 0;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    std::size_t start = i;
    if (c == '"') {
      // Strings are skipped whole so that words and digits in them are neither replaced nor
      // counted. The character after a backslash is stepped over, as an escaped quote does not end
      // the string.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      // An unfinished string, or one cut off after a backslash, can leave `i` at or past the end;
      // the bound keeps the later substr valid.
      i = std::min(i + 1, text.size());
    } else if (text.substr(i).starts_with("-Infinity")) {
      out.by_number.emplace(numbers++, -INFINITY);
      // The decimal point matters: it makes the parser report number_float, the one event that
      // looks the position up. A plain 0 would arrive as an integer and stay 0.
      out.text += "0.0";
      i += 9;
      continue;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // The whole run counts as one number, in step with the builder's `numbers_`. A malformed run
      // may be miscounted, but the parser rejects the text then.
      ++numbers;
      while (i < text.size() && is_number_char(text[i])) ++i;
    } else if (is_letter(c)) {
      while (i < text.size() && is_letter(text[i])) ++i;
      std::string_view word = text.substr(start, i - start);
      // Only a word that stands alone: "-NaN" or "1Infinity" stay errors.
      bool alone = out.text.empty() || !is_number_char(out.text.back());
      if (alone && (word == "NaN" || word == "Infinity")) {
        out.by_number.emplace(numbers++, word == "NaN" ? NAN : INFINITY);
        out.text += "0.0";
        continue;
      }
    } else {
      ++i;
    }
    out.text.append(text.substr(start, i - start));
  }
  return out;
}

// Builds a Value from the parser's events.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `non_finite` may be null, meaning nothing was replaced; otherwise the map must outlive the
  // builder.
  ValueBuilder(std::size_t budget, const std::unordered_map<std::size_t, double>* non_finite)
      : budget_(budget), non_finite_(non_finite) {}
  Value take() { return std::move(result_); }

  bool null() override { return add(Value()); }
  bool boolean(bool b) override { return add(Value(b)); }
  bool number_integer(number_integer_t i) override {
    ++numbers_;
    return add(Value(i));
  }
  bool number_unsigned(number_unsigned_t u) override {
    ++numbers_;
    return add(Value(u));
  }
  bool number_float(number_float_t d, const string_t& literal) override {
    // Integer events advance the same counter, or positions after an integer would no longer match
    // those of replace_non_finite.
    std::size_t number = numbers_++;
    if (non_finite_) {
      auto it = non_finite_->find(number);
      if (it != non_finite_->end()) return add(Value(it->second));
    }
    // The parser hands integers beyond 64 bits over as floats; keep them exact.
    if (literal.find_first_of(".eE") == std::string::npos) return add(big_integer(literal));
    return add(Value(d));
  }
  bool string(string_t& s) override { return add(Value(std::move(s))); }
  bool binary(binary_t&) override { throw JSONDecodeError("JSON: binary values are not JSON"); }
  bool start_object(std::size_t) override { return push(Value(ValueMap())); }
  bool key(string_t& k) override {
    // Only remembered here; `add` uses it once the value is complete, which for a nested container
    // is at its end.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override { return push(Value::list()); }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Errors leave as exceptions and the other events return true, so sax_parse has no failure to
    // report through its result.
    throw JSONDecodeError(std::string("JSON: ") + e.what());
  }

 private:
  static Value big_integer(const std::string& literal) {
    bool negative = literal.front() == '-';
    Int128 magnitude = 0;
    for (char c : std::string_view(literal).substr(negative ? 1 : 0)) {
      magnitude = magnitude * 10 + (c - '0');
      // Stops as soon as the value is out of range for either sign, so a literal of any length
      // cannot overflow the 128-bit sum. Value::integer then refuses it.
      if (magnitude > (static_cast<Int128>(1) << 64)) break;
    }
    try {
      return Value::integer(negative ? -magnitude : magnitude);
    } catch (const std::out_of_range&) {
      throw JSONDecodeError("JSON: integer " + literal + " is outside -2^64 .. 2^64-1");
    }
  }

  // Values cost sizeof(Value) each (mapping entries a little more, for their
  // index) plus their text: bounded, so a small hostile text cannot cost
  // a hundred times its size.
  void charge(std::size_t cost) {
    // Written as a subtraction so that a large cost cannot wrap the sum; `spent_` never exceeds
    // `budget_`, so the difference cannot wrap either.
    if (cost > budget_ - spent_) {
      throw JSONDecodeError("JSON: the decoded value would exceed " + std::to_string(budget_) +
                            " bytes");
    }
    spent_ += cost;
  }

  bool add(Value v) {
    // In {"ab": "xyz"} the text is charged sizeof(Value) + 3, plus kMapEntryCost + 2 for its key.
    // The charge must come before the key is moved out below. The map itself is charged when it
    // closes.
    charge(sizeof(Value) + (v.is_text() ? v.size() : 0) +
           (!stack_.empty() && stack_.back().is_map() ? kMapEntryCost + keys_.back().size() : 0));
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (stack_.back().is_list()) {
      stack_.back().items().push_back(std::move(v));
    } else {
      // A repeated key keeps the last value, though each occurrence has been charged.
      stack_.back().as_map().insert_or_assign(Value(std::move(keys_.back())), std::move(v));
    }
    return true;
  }

  bool push(Value container) {
    // Checked before the push, so at most MAX_DEPTH containers are open at once. This also bounds
    // the open containers that have not been charged yet.
    if (stack_.size() >= MAX_DEPTH) {
      throw JSONDecodeError("JSON: nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
    }
    stack_.push_back(std::move(container));
    // One slot per open container, lists included, keeps `keys_` parallel to `stack_`. An inner
    // map thus cannot overwrite the key its parent is waiting to use.
    keys_.emplace_back();
    return true;
  }

  bool pop() {
    // The container leaves both stacks before `add`, which then sees the parent on top with its
    // pending key, or an empty stack for the outermost value.
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(done));
  }

  static constexpr std::size_t kMapEntryCost = sizeof(Value) + 4 * sizeof(void*);

  std::size_t budget_;
  std::size_t spent_ = 0;
  const std::unordered_map<std::size_t, double>* non_finite_;
  std::size_t numbers_ = 0;
  Value result_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

Value parse(std::string_view input) {
  std::optional<NonFinite> replaced = replace_non_finite(input);
  // Based on the size of the original input, with a fixed minimum so that short texts are not held
  // to a tiny budget.
  std::size_t budget = std::max(MAX_DECODED_OVERHEAD, DECODED_OVERHEAD_FACTOR * input.size());
  ValueBuilder builder(budget, replaced ? &replaced->by_number : nullptr);
  // The builder points into `replaced`, and the parser reads its text, so it has to live until
  // parsing ends.
  nlohmann::json::sax_parse(replaced ? std::string_view(replaced->text) : input, &builder);
  return builder.take();
}

}  // namespace

// Rebuilds the value recursively with byte strings as text. Tuples and sets come back as lists,
// and other scalars are returned unchanged.
Value bytes_to_unicode(bool any_bytes, const Value& obj) {
  switch (obj.kind()) {
    case Value::Kind::bytes:
      return Value(text_of_utf8(obj.as_bytes(), any_bytes));
    case Value::Kind::map: {
      ValueMap out;
      for (const auto& [key, value] : obj.as_map()) {
        Value new_key = key.is_bytes() ? Value(text_of_utf8(key.as_bytes(), any_bytes)) : key;
        // If a converted key equals one already present, the later value wins, as in the writer's
        // merge.
        out.insert_or_assign(std::move(new_key), bytes_to_unicode(any_bytes, value));
      }
      return Value(std::move(out));
    }
    case Value::Kind::list:
    case Value::Kind::tuple:
    case Value::Kind::set: {
      Value::List items;
      items.reserve(obj.items().size());
      for (const Value& item : obj.items()) items.push_back(bytes_to_unicode(any_bytes, item));
      return Value::list(std::move(items));
    }
    default:
      return obj;
  }
}

std::string JSONEncoder::encode(const Value& obj) const {
  return Writer(any_bytes_, options_).take(obj);
}

std::string dumps(const Value& obj, const JSONOptions& options, bool any_bytes) {
  return Writer(any_bytes, options).take(obj);
}

Bytes dumps_bytes(const Value& obj, const JSONOptions& options, bool any_bytes) {
  return to_bytes(dumps(obj, options, any_bytes));
}

Value loads(std::string_view text) { return parse(text); }

Value loads(BytesView text) {
  return parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

Value load(std::istream& stream) {
  // Reads to the end of the stream before parsing, so the stream must hold one JSON text and
  // nothing after it but white space.
  std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  return parse(std::string_view(text));
}

}  // namespace merva::util::jsonbytes
