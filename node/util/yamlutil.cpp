// Safe-subset YAML through yaml-cpp, with the YAML 1.1 scalar resolution.
#include "node/util/yamlutil.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <istream>
#include <iterator>

namespace merva::util::yamlutil {

namespace {

const std::string TAG_PREFIX = "tag:yaml.org,2002:";

enum class Resolved { null, boolean, integer, floating, timestamp, text };

// A cursor over a scalar for the YAML 1.1 resolution patterns.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool take_any(std::string_view chars) {
    if (pos_ < s_.size() && chars.find(s_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool take_word(std::string_view word) {
    if (s_.substr(pos_).starts_with(word)) {
      pos_ += word.size();
      return true;
    }
    return false;
  }
  // Takes between `min` and `max` characters of `chars`; false when fewer than `min`.
  bool take_run(std::string_view chars, std::size_t min, std::size_t max = SIZE_MAX) {
    std::size_t n = 0;
    while (n < max && take_any(chars)) ++n;
    return n >= min;
  }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

constexpr std::string_view DIGITS = "0123456789";
constexpr std::string_view DIGITS_ = "0123456789_";

// (:[0-5]?[0-9])+ up to the end or a point.
bool take_sexagesimal_tail(Scan& scan) {
  bool any = false;
  while (scan.take(':')) {
    std::size_t at = scan.pos();
    if (!(scan.take_any("012345") && scan.take_any(DIGITS))) {
      scan.reset(at);
      if (!scan.take_any(DIGITS)) return false;
    }
    any = true;
  }
  return any;
}

bool is_bool_word(std::string_view s) {
  for (std::string_view w : {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false",
                             "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}) {
    if (s == w) return true;
  }
  return false;
}

bool is_true_word(std::string_view s) {
  for (std::string_view w : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  return false;
}

bool is_int(std::string_view s) {
  Scan scan(s);
  scan.take_any("+-");
  std::size_t body = scan.pos();
  if (scan.take_word("0b")) return scan.take_run("01_", 1) && scan.done();
  if (scan.take_word("0x")) return scan.take_run("0123456789abcdefABCDEF_", 1) && scan.done();
  if (scan.take('0')) return scan.done() || (scan.take_run("01234567_", 1) && scan.done());
  scan.reset(body);
  if (!scan.take_any("123456789")) return false;
  scan.take_run(DIGITS_, 0);
  return scan.done() || (take_sexagesimal_tail(scan) && scan.done());
}

bool take_exponent(Scan& scan) {
  std::size_t at = scan.pos();
  if (scan.take_any("eE") && scan.take_any("+-") && scan.take_run(DIGITS, 1)) return true;
  scan.reset(at);
  return false;
}

bool is_float(std::string_view s) {
  Scan scan(s);
  if (scan.take('.')) {
    if (scan.take_word("nan") || scan.take_word("NaN") || scan.take_word("NAN")) return scan.done();
    if (scan.take_word("inf") || scan.take_word("Inf") || scan.take_word("INF")) return scan.done();
    if (!scan.take_run(DIGITS_, 1)) return false;
    take_exponent(scan);
    return scan.done();
  }
  scan.take_any("+-");
  if (scan.take('.')) {
    return (scan.take_word("inf") || scan.take_word("Inf") || scan.take_word("INF")) && scan.done();
  }
  if (!scan.take_run(DIGITS, 1, 1)) return false;
  scan.take_run(DIGITS_, 0);
  if (scan.take('.')) {
    scan.take_run(DIGITS_, 0);
    take_exponent(scan);
    return scan.done();
  }
  if (!take_sexagesimal_tail(scan) || !scan.take('.')) return false;
  scan.take_run(DIGITS_, 0);
  return scan.done();
}

bool is_timestamp(std::string_view s) {
  Scan scan(s);
  if (!scan.take_run(DIGITS, 4, 4) || !scan.take('-')) return false;
  std::size_t month = scan.pos();
  if (scan.take_run(DIGITS, 2, 2) && scan.take('-') && scan.take_run(DIGITS, 2, 2) && scan.done()) {
    return true;
  }
  scan.reset(month);
  if (!scan.take_run(DIGITS, 1, 2) || !scan.take('-') || !scan.take_run(DIGITS, 1, 2)) return false;
  if (!scan.take_any("Tt") && !scan.take_run(" \t", 1)) return false;
  if (!scan.take_run(DIGITS, 1, 2) || !scan.take(':') || !scan.take_run(DIGITS, 2, 2) ||
      !scan.take(':') || !scan.take_run(DIGITS, 2, 2)) {
    return false;
  }
  if (scan.take('.')) scan.take_run(DIGITS, 0);
  if (scan.done()) return true;
  scan.take_run(" \t", 0);
  if (scan.take('Z')) return scan.done();
  if (!scan.take_any("+-") || !scan.take_run(DIGITS, 1, 2)) return false;
  if (scan.take(':') && !scan.take_run(DIGITS, 2, 2)) return false;
  return scan.done();
}

// The kind a plain scalar stands for.
Resolved resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Resolved::null;
  if (is_bool_word(s)) return Resolved::boolean;
  if (is_int(s)) return Resolved::integer;
  if (is_float(s)) return Resolved::floating;
  if (is_timestamp(s)) return Resolved::timestamp;
  return Resolved::text;
}

std::string without_underscores(std::string s) {
  std::erase(s, '_');
  return s;
}

// Sign and the digits after it.
std::pair<bool, std::string> split_sign(std::string s) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
  return {negative, s};
}

Value construct_int(const std::string& text) {
  auto [negative, digits] = split_sign(without_underscores(text));
  auto fail = [&](const char* why) -> Value {
    throw YAMLError("YAML: " + std::string(why) + " in integer '" + text + "'");
  };
  Int128 magnitude = 0;
  auto accumulate = [&](std::string_view part, int base) {
    if (part.empty()) fail("no digits");
    for (char c : part) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
      if (d < 0 || d >= base) fail("bad digit");
      magnitude = magnitude * base + d;
      if (magnitude > (static_cast<Int128>(1) << 64)) fail("value out of range");
    }
  };
  if (digits.find(':') != std::string::npos) {
    // Sexagesimal: 1:30 is 90.
    std::size_t start = 0;
    while (true) {
      std::size_t colon = digits.find(':', start);
      Int128 before = magnitude;
      magnitude = 0;
      accumulate(std::string_view(digits).substr(start, colon - start), 10);
      magnitude += before * 60;
      if (magnitude > (static_cast<Int128>(1) << 64)) fail("value out of range");
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else if (digits.starts_with("0b")) {
    accumulate(std::string_view(digits).substr(2), 2);
  } else if (digits.starts_with("0x")) {
    accumulate(std::string_view(digits).substr(2), 16);
  } else if (digits.size() > 1 && digits[0] == '0') {
    accumulate(std::string_view(digits).substr(1), 8);
  } else {
    accumulate(digits, 10);
  }
  try {
    return Value::integer(negative ? -magnitude : magnitude);
  } catch (const std::out_of_range&) {
    return fail("value out of range");
  }
}

Value construct_float(const std::string& text) {
  std::string lowered = without_underscores(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto [negative, digits] = split_sign(lowered);
  double sign = negative ? -1.0 : 1.0;
  if (digits == ".inf") return Value(sign * INFINITY);
  if (digits == ".nan") return Value(NAN);
  double result = 0;
  try {
    if (digits.find(':') != std::string::npos) {
      std::size_t start = 0, colon;
      while ((colon = digits.find(':', start)) != std::string::npos) {
        result = result * 60 + std::stod(digits.substr(start, colon - start));
        start = colon + 1;
      }
      result = result * 60 + std::stod(digits.substr(start));
    } else {
      std::size_t used = 0;
      result = std::stod(digits, &used);
      if (used != digits.size()) throw std::invalid_argument(text);
    }
  } catch (const std::logic_error&) {
    throw YAMLError("YAML: not a float: '" + text + "'");
  }
  return Value(sign * result);
}

Value construct_bool(const std::string& s) {
  if (!is_bool_word(s)) throw YAMLError("YAML: not a boolean: '" + s + "'");
  return Value(is_true_word(s));
}

class Loader {
 public:
  explicit Loader(std::size_t text_size) : budget_(16 * text_size + 1024) {}

  Value convert(const YAML::Node& node) {
    // Aliases share nodes that become copies here; refuse documents that
    // would expand far beyond their own size.
    if (budget_-- == 0) throw YAMLError("YAML: aliases expand far beyond the document's size");
    const std::string& tag = node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (!tag.empty() && tag != "?" && tag != "!" && tag != TAG_PREFIX + "null" &&
            tag != TAG_PREFIX + "str") {
          refuse_tag(tag, node);
        }
        return tag == TAG_PREFIX + "str" ? Value("") : Value();
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence: {
        if (tag != "?" && tag != "!" && tag != TAG_PREFIX + "seq") refuse_tag(tag, node);
        Value::List items;
        items.reserve(node.size());
        for (const auto& item : node) items.push_back(convert(item));
        return Value::list(std::move(items));
      }
      case YAML::NodeType::Map: {
        bool is_set = tag == TAG_PREFIX + "set";
        if (!is_set && tag != "?" && tag != "!" && tag != TAG_PREFIX + "map") refuse_tag(tag, node);
        if (is_set) {
          Value::List items;
          for (const auto& entry : node) items.push_back(convert(entry.first));
          return Value::set(std::move(items));
        }
        ValueMap map;
        for (const auto& entry : node) {
          // A repeated key keeps its first position and takes the last value.
          Value key = convert(entry.first);
          map.insert_or_assign(std::move(key), convert(entry.second));
        }
        return Value(std::move(map));
      }
    }
    throw YAMLError("YAML: unknown node type");
  }

 private:
  [[noreturn]] static void refuse_tag(const std::string& tag, const YAML::Node& node) {
    throw YAMLError("YAML: could not determine a constructor for the tag '" + tag + "' at line " +
                    std::to_string(node.Mark().line + 1));
  }

  Value scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& s = node.Scalar();
    if (tag == "!") return Value(s);  // quoted
    Resolved kind;
    if (tag == "?") {
      kind = resolve_plain(s);
    } else if (tag == TAG_PREFIX + "str") {
      kind = Resolved::text;
    } else if (tag == TAG_PREFIX + "int") {
      kind = Resolved::integer;
    } else if (tag == TAG_PREFIX + "float") {
      kind = Resolved::floating;
    } else if (tag == TAG_PREFIX + "bool") {
      kind = Resolved::boolean;
    } else if (tag == TAG_PREFIX + "null") {
      kind = Resolved::null;
    } else if (tag == TAG_PREFIX + "timestamp") {
      kind = Resolved::timestamp;
    } else if (tag == TAG_PREFIX + "binary") {
      try {
        YAML::Binary binary = node.as<YAML::Binary>();
        return Value(Bytes(binary.data(), binary.data() + binary.size()));
      } catch (const YAML::Exception&) {
        throw YAMLError("YAML: bad base64 in binary value at line " +
                        std::to_string(node.Mark().line + 1));
      }
    } else {
      refuse_tag(tag, node);
    }
    switch (kind) {
      case Resolved::null:
        return Value();
      case Resolved::boolean:
        return construct_bool(s);
      case Resolved::integer:
        return construct_int(s);
      case Resolved::floating:
        return construct_float(s);
      case Resolved::timestamp:
      case Resolved::text:
        return Value(s);
    }
    return Value(s);
  }

  std::size_t budget_;
};

std::string float_scalar(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  // YAML 1.1 floats need a point: 1e+16 is written 1.0e+16.
  std::string text = float_text(d);
  if (text.find('.') == std::string::npos) {
    std::size_t e = text.find('e');
    text.insert(e, ".0");
  }
  return text;
}

void emit(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::none:
      out << YAML::Null;
      return;
    case Value::Kind::boolean:
      out << (v.as_bool() ? "true" : "false");
      return;
    case Value::Kind::integer:
      out << v.repr();
      return;
    case Value::Kind::floating:
      out << float_scalar(v.as_double());
      return;
    case Value::Kind::bytes:
      out << YAML::Binary(v.as_bytes().data(), v.as_bytes().size());
      return;
    case Value::Kind::text: {
      const std::string& s = v.as_text();
      if (!is_valid_utf8(s)) throw YAMLError("YAML: text is not UTF-8: " + v.repr());
      if (resolve_plain(s) != Resolved::text) out << YAML::DoubleQuoted;
      out << s;
      return;
    }
    case Value::Kind::list:
    case Value::Kind::tuple:
      out << YAML::BeginSeq;
      for (const Value& item : v.items()) emit(out, item);
      out << YAML::EndSeq;
      return;
    case Value::Kind::set:
      out << YAML::SecondaryTag("set") << YAML::BeginMap;
      for (const Value& item : v.items()) {
        out << YAML::Key;
        emit(out, item);
        out << YAML::Value << YAML::Null;
      }
      out << YAML::EndMap;
      return;
    case Value::Kind::map:
      out << YAML::BeginMap;
      for (const auto& [key, item] : v.as_map()) {
        out << YAML::Key;
        emit(out, key);
        out << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      return;
  }
}

}  // namespace

Value safe_load(std::string_view text) {
  if (!is_valid_utf8(text)) throw YAMLError("YAML: the document is not UTF-8");
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw YAMLError(std::string("YAML: ") + e.what());
  }
  if (documents.empty()) return Value();
  if (documents.size() > 1) throw YAMLError("YAML: expected a single document in the stream");
  return Loader(text.size()).convert(documents.front());
}

Value safe_load(std::istream& stream) {
  std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  return safe_load(text);
}

std::string safe_dump(const Value& obj) {
  YAML::Emitter out;
  emit(out, obj);
  if (!out.good()) throw YAMLError("YAML: " + out.GetLastError());
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

}  // namespace merva::util::yamlutil
