// Safe-subset YAML: loaded from libyaml's events, written with yaml-cpp's
// emitter; the YAML 1.1 scalar resolution is ours.
#include "node/util/yamlutil.hpp"

#include <yaml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <istream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

namespace merva::util::yamlutil {

namespace {

// Loading checks the encoding, runs libyaml over the text and passes each event to a loader that
// assembles Values on a stack and counts their bytes against a budget. Plain scalars are matched
// against hand-written patterns that pick their kind, and are then converted. Dumping walks a
// Value into a yaml-cpp emitter and asks the same patterns which texts need quotes, so that a text
// such as yes or 010 comes back as text. A change to the patterns therefore affects both
// directions.
const std::string TAG_PREFIX = "tag:yaml.org,2002:";

// Timestamps are kept apart from text so that dumping can quote a text that looks like one; the
// loader turns both into text.
enum class Resolved { null, boolean, integer, floating, timestamp, text };

// A cursor over a scalar for the YAML 1.1 resolution patterns.
class Scan {
 public:
  // Keeps a view, so the scalar must outlive the scan.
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
    // The position never passes the end, so substr cannot throw even when the scan is done.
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
    // A run that falls short has still moved the cursor; a caller that wants to try another form
    // resets to a position it saved.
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
    // Tries two digits up to 59, then goes back for a single one: in 1:5 the second digit is
    // missing and the 5 is taken alone. In 1:75 the 7 is taken alone and the 5 is left over, which
    // makes the caller reject the scalar.
    if (!(scan.take_any("012345") && scan.take_any(DIGITS))) {
      scan.reset(at);
      if (!scan.take_any(DIGITS)) return false;
    }
    any = true;
  }
  return any;
}

// Knows these spellings alone: y, n and mixed case such as tRUE stay text.
bool is_bool_word(std::string_view s) {
  for (std::string_view w : {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false",
                             "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}) {
    if (s == w) return true;
  }
  return false;
}

// Expects a word that is_bool_word has accepted, as anything else would count as false.
bool is_true_word(std::string_view s) {
  for (std::string_view w : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  return false;
}

// A prefix commits the scan to its base and no other form is tried after it. So 010 is octal,
// while 08 and 0o17 are not integers at all and end up as text.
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
  // The first group may have any number of digits, while each group after a colon stops at 59.
  return scan.done() || (take_sexagesimal_tail(scan) && scan.done());
}

// The exponent needs its sign: 1.5e+3 is a float, but 1.5e3 leaves e3 unread and stays text.
// Without a complete exponent the cursor returns to where it was.
bool take_exponent(Scan& scan) {
  std::size_t at = scan.pos();
  if (scan.take_any("eE") && scan.take_any("+-") && scan.take_run(DIGITS, 1)) return true;
  scan.reset(at);
  return false;
}

// Each accepted form contains a point, so 10 is left to is_int and 1e+5 is text.
bool is_float(std::string_view s) {
  Scan scan(s);
  // This branch is for scalars without a sign. A signed one reaches the next test for a point,
  // which allows infinity alone, so +.5 stays text.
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
  // The first character has to be a digit, since the run that follows would also accept a leading
  // underscore.
  if (!scan.take_run(DIGITS, 1, 1)) return false;
  scan.take_run(DIGITS_, 0);
  if (scan.take('.')) {
    scan.take_run(DIGITS_, 0);
    take_exponent(scan);
    return scan.done();
  }
  // Base 60 with a fraction, such as 1:30.5; without the point it is an integer.
  if (!take_sexagesimal_tail(scan) || !scan.take('.')) return false;
  scan.take_run(DIGITS_, 0);
  return scan.done();
}

// Accepts a bare date with two-digit month and day, or a date with a time, where month, day and
// hour may have one digit. A bare date with a one-digit month fits neither and stays text.
bool is_timestamp(std::string_view s) {
  Scan scan(s);
  if (!scan.take_run(DIGITS, 4, 4) || !scan.take('-')) return false;
  std::size_t month = scan.pos();
  if (scan.take_run(DIGITS, 2, 2) && scan.take('-') && scan.take_run(DIGITS, 2, 2) && scan.done()) {
    return true;
  }
  // The first attempt may have read part of the date, so the second begins again at the month.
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
  // The zone is Z or a signed offset whose minutes are optional and need a colon: +2, +02 or
  // +02:30.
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
  // Underscores only group digits: 1_000 becomes 1000.
  std::erase(s, '_');
  return s;
}

// Sign and the digits after it.
std::pair<bool, std::string> split_sign(std::string s) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
  return {negative, s};
}

// Parses without relying on is_int, because an explicit integer tag brings other text here too.
// The sign is applied last, so -2^64 is accepted while Value::integer refuses +2^64.
Value construct_int(const std::string& text) {
  auto [negative, digits] = split_sign(without_underscores(text));
  // Always throws; the return type lets the last catch block write `return fail(...)`.
  auto fail = [&](const char* why) -> Value {
    throw YAMLError("YAML: " + std::string(why) + " in integer '" + text + "'");
  };
  Int128 magnitude = 0;
  auto accumulate = [&](std::string_view part, int base) {
    // Reached by 0x with nothing but underscores behind it, or by the empty group in a tagged
    // 1::2.
    if (part.empty()) fail("no digits");
    for (char c : part) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
      if (d < 0 || d >= base) fail("bad digit");
      magnitude = magnitude * base + d;
      // Tested after each digit, so the next multiplication starts from at most 2^64 and stays far
      // inside Int128.
      if (magnitude > (static_cast<Int128>(1) << 64)) fail("value out of range");
    }
  };
  if (digits.find(':') != std::string::npos) {
    // Sexagesimal: 1:30 is 90.
    std::size_t start = 0;
    while (true) {
      std::size_t colon = digits.find(':', start);
      // Each group is parsed from zero and then joined to the earlier total times 60: 1:02:03 goes
      // through 1 and 62 to 3723.
      Int128 before = magnitude;
      magnitude = 0;
      // For the last group `colon` is npos, and substr cuts the oversized length at the end of the
      // text.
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
    // A leading zero with more digits behind it means octal, so 010 is 8; a lone 0 takes the
    // decimal branch.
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

// The sign is removed first and multiplied in at the end, which also preserves negative zero for
// -0.0.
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
      // Builds up the total group by group: 1:30.5 gives 1, then 1 * 60 + 30.5 = 90.5.
      while ((colon = digits.find(':', start)) != std::string::npos) {
        result = result * 60 + std::stod(digits.substr(start, colon - start));
        start = colon + 1;
      }
      result = result * 60 + std::stod(digits.substr(start));
    } else {
      std::size_t used = 0;
      result = std::stod(digits, &used);
      // stod stops without complaint at the first character it cannot use, so leftovers as in 1.5x
      // have to be caught by length.
      if (used != digits.size()) throw std::invalid_argument(text);
    }
  } catch (const std::logic_error&) {
    // stod throws invalid_argument or out_of_range, both of them logic errors, so a number too
    // large for a double ends here as well.
    throw YAMLError("YAML: not a float: '" + text + "'");
  }
  return Value(sign * result);
}

Value construct_bool(const std::string& s) {
  // Needed for scalars tagged as booleans, whose text has not been through resolve_plain.
  if (!is_bool_word(s)) throw YAMLError("YAML: not a boolean: '" + s + "'");
  return Value(is_true_word(s));
}

// Standard base64, white space ignored (as in multi-line !!binary scalars).
std::optional<Bytes> decode_base64(std::string_view text) {
  // Gathers six bits per character and releases a byte as soon as eight are there: QUI= gives 65
  // after the U and 66 after the I, and the last two bits are dropped.
  Bytes out;
  std::uint32_t accumulator = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      ++padding;
      continue;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      continue;
    } else {
      return std::nullopt;
    }
    // Data after an equals sign means padding in the middle, which is refused.
    if (padding != 0) return std::nullopt;
    accumulator = accumulator << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits released earlier still sit above this byte; the cast cuts them off, and later shifts
      // push them out of the unsigned accumulator.
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
    }
  }
  // Six bits left over come from a single last character, which is too little for a byte. Padding
  // may be absent but not longer than two.
  if (padding > 2 || bits >= 6) return std::nullopt;
  return out;
}

// Serves tags and anchors alike: libyaml passes null for an absent one, and callers read the empty
// string as none.
std::string tag_of(const unsigned char* tag) {
  return tag == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(tag));
}

// Builds Values from libyaml's events with an explicit stack, so nesting
// costs no recursion; bounds nesting, and the bytes that aliases produce.
class Loader {
 public:
  // The two limits meet at a text of 4 MiB: below that the fixed 64 MiB applies, above it 16 times
  // the size.
  explicit Loader(std::size_t text_size)
      : budget_(std::max(MAX_PRODUCED, EXPANSION_FACTOR * text_size)) {}

  // Feeds one event; true once the stream has ended.
  bool feed(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
        return false;
      case YAML_STREAM_END_EVENT:
        return true;
      case YAML_DOCUMENT_START_EVENT:
        // The root of a second document would replace the first, so it is refused at its start. A
        // stream without any document leaves the root as none.
        if (++documents_ > 1) fail("expected a single document in the stream", event);
        return false;
      case YAML_DOCUMENT_END_EVENT:
        return false;
      case YAML_ALIAS_EVENT: {
        std::string name = tag_of(event.data.alias.anchor);
        auto it = anchors_.find(name);
        // An anchor whose node is still open (a node holding itself) is not defined yet.
        if (it == anchors_.end()) fail("found undefined alias '" + name + "'", event);
        // Charges what the anchored node cost, aliases inside it included, before the copy is
        // made. Ten aliases to a node that cost 1000 add 10000, so nested aliases that multiply at
        // each level run out of budget first.
        charge(it->second.cost, event);
        add(Value(it->second.value), event);
        return false;
      }
      case YAML_SCALAR_EVENT: {
        // Taken before the charge, so that the difference from `produced_` later gives the node's
        // own cost.
        std::size_t start = produced_;
        const auto& scalar = event.data.scalar;
        charge(sizeof(Value) + scalar.length, event);
        Value v = construct_scalar(event);
        finish_node(std::move(v), tag_of(scalar.anchor), start, event);
        return false;
      }
      case YAML_SEQUENCE_START_EVENT: {
        std::string tag = tag_of(event.data.sequence_start.tag);
        if (!tag.empty() && tag != "!" && tag != TAG_PREFIX + "seq") refuse_tag(tag, event);
        open(Frame::sequence, tag_of(event.data.sequence_start.anchor), event);
        return false;
      }
      case YAML_MAPPING_START_EVENT: {
        std::string tag = tag_of(event.data.mapping_start.tag);
        // A set arrives as a mapping whose keys are its members, so its tag alone tells the two
        // apart.
        bool is_set = tag == TAG_PREFIX + "set";
        if (!is_set && !tag.empty() && tag != "!" && tag != TAG_PREFIX + "map") {
          refuse_tag(tag, event);
        }
        open(is_set ? Frame::set : Frame::mapping, tag_of(event.data.mapping_start.anchor),
             event);
        return false;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // libyaml pairs each end event with an earlier start event, so a frame is there to take.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        Value v = frame.kind == Frame::sequence ? Value::list(std::move(frame.items))
                  : frame.kind == Frame::set    ? Value::set(std::move(frame.items))
                                                : Value(std::move(frame.map));
        finish_node(std::move(v), frame.anchor, frame.start, event);
        return false;
      }
    }
    return false;
  }

  // Moves the root out, so it serves one call, made after the stream has ended.
  Value take() { return std::move(root_); }

 private:
  struct Frame {
    enum Kind { sequence, mapping, set } kind;
    std::string anchor;
    std::size_t start;  // produced_ when the node opened
    Value::List items;
    ValueMap map;
    // A mapping key that waits for its value; while it is empty, the next node is taken as a key.
    std::optional<Value> key;
  };
  struct Anchored {
    Value value;
    // Bytes charged for the node with all its contents, which each alias pays again.
    std::size_t cost;
  };

  // A document may expand through aliases to this many bytes, or to this
  // many times its own size when that is more.
  static constexpr std::size_t MAX_PRODUCED = std::size_t(64) << 20;
  static constexpr std::size_t EXPANSION_FACTOR = 16;

  [[noreturn]] static void fail(const std::string& message, const yaml_event_t& event) {
    // libyaml counts lines from zero.
    throw YAMLError("YAML: " + message + " at line " + std::to_string(event.start_mark.line + 1));
  }

  [[noreturn]] static void refuse_tag(const std::string& tag, const yaml_event_t& event) {
    fail("could not determine a constructor for the tag '" + tag + "'", event);
  }

  void charge(std::size_t cost, const yaml_event_t& event) {
    // Compares with what is left instead of adding first, so no sum can overflow. The total never
    // exceeds the budget, which keeps the subtraction from wrapping.
    if (cost > budget_ - produced_) {
      fail("the document expands beyond " + std::to_string(budget_) + " bytes", event);
    }
    produced_ += cost;
  }

  void open(Frame::Kind kind, std::string anchor, const yaml_event_t& event) {
    // The stack holds the containers that are still open, so MAX_DEPTH of them fit and one more is
    // refused.
    if (stack_.size() >= MAX_DEPTH) {
      fail("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels", event);
    }
    std::size_t start = produced_;
    charge(sizeof(Value), event);
    stack_.push_back(Frame{kind, std::move(anchor), start, {}, {}, std::nullopt});
  }

  void finish_node(Value v, const std::string& anchor, std::size_t start,
                   const yaml_event_t& event) {
    if (!anchor.empty()) {
      // The copy kept for aliases is paid for like the aliases' own copies.
      std::size_t cost = produced_ - start;
      charge(cost, event);
      // Happens once the node is complete. A name used again replaces the older node, and an alias
      // gets the latest one finished before it.
      anchors_.insert_or_assign(anchor, Anchored{v, cost});
    }
    add(std::move(v), event);
  }

  // Places a finished node by the innermost open container: as the root when there is none, as the
  // next item of a sequence, or in turn as key and value of a mapping.
  void add(Value v, const yaml_event_t&) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.kind == Frame::sequence) {
      top.items.push_back(std::move(v));
    } else if (!top.key) {
      top.key = std::move(v);
    } else {
      // A repeated key keeps its first position and takes the last value;
      // a set keeps its keys and drops the (null) values.
      if (top.kind == Frame::set) {
        top.items.push_back(std::move(*top.key));
      } else {
        top.map.insert_or_assign(std::move(*top.key), std::move(v));
      }
      // Moving the key out leaves the optional engaged, so it has to be reset before the next node
      // can count as a key.
      top.key.reset();
    }
  }

  Value construct_scalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    std::string s(reinterpret_cast<const char*>(scalar.value), scalar.length);
    std::string tag = tag_of(scalar.tag);
    Resolved kind;
    if (tag.empty()) {
      // Quoted and block scalars without a tag are text whatever they look like, so a quoted 5 is
      // no number.
      if (scalar.style != YAML_PLAIN_SCALAR_STYLE) return Value(std::move(s));
      kind = resolve_plain(s);
    } else if (tag == "!" || tag == TAG_PREFIX + "str") {
      return Value(std::move(s));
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
      auto bytes = decode_base64(s);
      if (!bytes) fail("bad base64 in binary value", event);
      return Value(std::move(*bytes));
    } else {
      refuse_tag(tag, event);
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
        // A timestamp keeps its written form, as Value has no kind for it.
        return Value(std::move(s));
    }
    return Value(std::move(s));
  }

  std::size_t budget_;
  std::size_t produced_ = 0;
  int documents_ = 0;
  std::vector<Frame> stack_;
  // Anchor names come from the document: an ordered map, so none can collide.
  std::map<std::string, Anchored> anchors_;
  Value root_;
};

// Owns a libyaml parser and its current event.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    // libyaml keeps the pointer and makes no copy, so the text must outlive the parser.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  // The struct owns buffers that a copy would release a second time.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Runs `sink` on each event until it returns true (the stream ended).
  template <class Sink>
  void run(Sink&& sink) {
    while (true) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) {
        std::string problem = parser_.problem ? parser_.problem : "malformed document";
        if (parser_.context) problem = std::string(parser_.context) + ": " + problem;
        throw YAMLError("YAML: " + problem + " at line " +
                        std::to_string(parser_.problem_mark.line + 1));
      }
      bool done;
      // The event's strings are freed with it, so the sink copies what it wants to keep. The event
      // is released whether the sink returns or throws.
      try {
        done = sink(event);
      } catch (...) {
        yaml_event_delete(&event);
        throw;
      }
      yaml_event_delete(&event);
      if (done) return;
    }
  }

 private:
  yaml_parser_t parser_;
};

std::string float_scalar(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  // YAML 1.1 floats need a point: 1e+16 is written 1.0e+16.
  std::string text = float_text(d);
  if (text.find('.') == std::string::npos) {
    // float_text omits the point only for a single digit with an exponent, so an e is present
    // here. Its exponent carries a sign, as the loader's float pattern demands.
    std::size_t e = text.find('e');
    text.insert(e, ".0");
  }
  return text;
}

// Control characters (tab and line feed aside, which the emitter escapes
// or keeps safely), and NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR and the
// byte-order mark, which YAML reads as line breaks or drops.
bool has_line_break_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
    // Comparing at each byte cannot match in the middle of a character, since these sequences
    // begin with lead bytes and emit has checked the UTF-8 before.
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("\xc2\x85") || rest.starts_with("\xe2\x80\xa8") ||
        rest.starts_with("\xe2\x80\xa9") || rest.starts_with("\xef\xbb\xbf")) {
      return true;
    }
  }
  return false;
}

// "---" and "..." open and close documents: written plain at the start of a
// line, such a text would read back as a document boundary.
bool starts_with_document_marker(std::string_view s) {
  // Looks at the prefix alone, so a longer text such as ---x is quoted too, which leaves its value
  // unchanged.
  return s.starts_with("---") || s.starts_with("...");
}

// Each call writes one complete node, which lets containers call it for every item, key and value
// between their begin and end marks.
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
      // as_bytes throws ValueKindError for bytes still in a source, so such a value cannot be
      // dumped.
      out << YAML::Binary(v.as_bytes().data(), v.as_bytes().size());
      return;
    case Value::Kind::text: {
      const std::string& s = v.as_text();
      if (!is_valid_utf8(s)) throw YAMLError("YAML: text is not UTF-8: " + v.repr());
      if (has_line_break_or_control(s)) {
        // The emitter would write a carriage return or a Unicode line break
        // as it stands, even inside quotes, and the loader would read it as
        // a line break: escaped, the text reads back as it was.
        out << YAML::DoubleQuoted << YAML::EscapeNonAscii;
      } else if (resolve_plain(s) != Resolved::text || starts_with_document_marker(s)) {
        // Quotes keep texts such as yes, 010 and 1:30 from loading as another kind, and the empty
        // text from loading as null.
        out << YAML::DoubleQuoted;
      }
      out << s;
      return;
    }
    case Value::Kind::list:
    case Value::Kind::tuple:
      // Lists and tuples are written alike, so a tuple loads back as a list.
      out << YAML::BeginSeq;
      for (const Value& item : v.items()) emit(out, item);
      out << YAML::EndSeq;
      return;
    case Value::Kind::set:
      // Members become keys with null values, the form in which the loader recognises a set and
      // drops the nulls.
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
  // Comes before libyaml sees the text, because libyaml would otherwise accept UTF-16 on the
  // strength of its byte-order mark.
  if (!is_valid_utf8(text)) throw YAMLError("YAML: the document is not UTF-8");
  Loader loader(text.size());
  // The temporary parser lasts until the end of this statement, and run returns when feed reports
  // the end of the stream.
  Parser(text).run([&loader](const yaml_event_t& event) { return loader.feed(event); });
  return loader.take();
}

Value safe_load(std::istream& stream) {
  // The whole stream is read first, as the loader's budget depends on the size of the text.
  std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  return safe_load(text);
}

std::string safe_dump(const Value& obj) {
  YAML::Emitter out;
  emit(out, obj);
  // An emitter that has met an error stays in that state, so one test after the walk covers every
  // write.
  if (!out.good()) throw YAMLError("YAML: " + out.GetLastError());
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

}  // namespace merva::util::yamlutil
