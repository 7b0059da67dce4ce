// The plain-data subset of the pickle format; see pickle.hpp.
#include "node/storage/pickle.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace merva::storage {

namespace {

// Nesting and size limits: the files are small state mappings.
constexpr std::size_t MAX_STACK = 1 << 20;

// Replays the opcodes over a stack of values until STOP, and serves for one run. marks_ remembers
// where open groups begin, and memo_ lets later opcodes fetch earlier values. Opcodes that import
// names or call objects are not among the cases and end in fail(), so the input can build nothing
// but plain data.
class Unpickler {
 public:
  explicit Unpickler(BytesView data) : data_(data) {}

  Value run() {
    while (true) {
      std::uint8_t op = byte();
      switch (op) {
        case 0x80:  // PROTO
          // The protocol number is skipped, since opcodes of all supported protocols are accepted
          // in any input.
          byte();
          break;
        case 0x95:  // FRAME
          // The frame length is not needed, because the whole input is already in memory.
          take(8);
          break;
        case '.':  // STOP
          // Exactly one value must remain and no group may be open. Bytes after STOP are not
          // looked at.
          if (stack_.size() != 1 || !marks_.empty()) fail("unbalanced stack at STOP");
          return std::move(stack_.back());
        case 'N':
          push(Value());
          break;
        case 0x88:  // NEWTRUE
          push(true);
          break;
        case 0x89:  // NEWFALSE
          push(false);
          break;
        case 'J':  // BININT
          // The cast to 32 bits comes first to keep the sign: ff ff ff ff becomes -1. The one-byte
          // and two-byte forms below are unsigned.
          push(static_cast<std::int32_t>(le(4)));
          break;
        case 'K':  // BININT1
          push(static_cast<std::int64_t>(le(1)));
          break;
        case 'M':  // BININT2
          push(static_cast<std::int64_t>(le(2)));
          break;
        case 0x8a:  // LONG1
          push(long_bytes(le(1)));
          break;
        case 0x8b:  // LONG4
          push(long_bytes(le(4)));
          break;
        case 'I':  // INT (text; "01"/"00" are the protocol 0 booleans)
          push(int_line(line(), true));
          break;
        case 'L':  // LONG (text, with a trailing L)
          push(int_line(line(), false));
          break;
        case 'G': {  // BINFLOAT, big-endian
          std::uint64_t bits = be(8);
          push(std::bit_cast<double>(bits));
          break;
        }
        case 'F':
          push(float_line(line()));
          break;
        case 0x8c:  // SHORT_BINUNICODE
          push(text(take(le(1))));
          break;
        case 'X':  // BINUNICODE
          push(text(take(le(4))));
          break;
        case 0x8d:  // BINUNICODE8
          push(text(take(le(8))));
          break;
        case 'C':  // SHORT_BINBYTES
          push(Value(take(le(1))));
          break;
        case 'B':  // BINBYTES
          push(Value(take(le(4))));
          break;
        case 0x8e:  // BINBYTES8
          push(Value(take(le(8))));
          break;
        case 'U':  // SHORT_BINSTRING: an old byte string, read as text
          push(text(take(le(1))));
          break;
        case 'T':
          push(text(take(le(4))));
          break;
        case 'S':
          push(Value(quoted_line(line())));
          break;
        case 'V':
          push(Value(to_text(line())));
          break;
        case ')':
          push(Value::tuple());
          break;
        case ']':
          push(Value::list());
          break;
        case '}':
          push(Value(ValueMap()));
          break;
        case 0x8f:  // EMPTY_SET
          push(Value::set());
          break;
        case '(':  // MARK
          // A mark is not a stack entry but the stack height at this point; pop_mark later takes
          // everything above it.
          marks_.push_back(stack_.size());
          break;
        case 0x85:
          push(Value::tuple(pop_n(1)));
          break;
        case 0x86:
          push(Value::tuple(pop_n(2)));
          break;
        case 0x87:
          push(Value::tuple(pop_n(3)));
          break;
        case 't':
          push(Value::tuple(pop_mark()));
          break;
        case 'l':
          push(Value::list(pop_mark()));
          break;
        case 0x91:  // FROZENSET
          push(Value::set(pop_mark()));
          break;
        case 'd': {
          Value map{ValueMap()};
          set_items(map, pop_mark());
          push(std::move(map));
          break;
        }
        case 'a': {
          // The item lies above its list, so it must be popped before top() can reach the list.
          Value item = pop();
          top("APPEND").items().push_back(std::move(item));
          break;
        }
        case 'e': {
          Value::List items = pop_mark();
          Value& list = top("APPENDS");
          for (auto& item : items) list.items().push_back(std::move(item));
          break;
        }
        case 's': {
          // The value was pushed last, so it comes off before its key.
          Value value = pop();
          Value key = pop();
          set_items(top("SETITEM"), {std::move(key), std::move(value)});
          break;
        }
        case 'u': {
          Value::List items = pop_mark();
          set_items(top("SETITEMS"), std::move(items));
          break;
        }
        case 0x90: {  // ADDITEMS
          Value::List items = pop_mark();
          Value& set = top("ADDITEMS");
          if (!set.is_set()) fail("ADDITEMS on a non-set");
          Value::List all = set.items();
          for (auto& item : items) all.push_back(std::move(item));
          set = Value::set(std::move(all));
          break;
        }
        case 0x94:  // MEMOIZE
          // The next id is the number of entries so far: the first memoized value gets 0, the
          // second 1.
          put(memo_.size());
          break;
        case 'q':
          put(le(1));
          break;
        case 'r':
          put(le(4));
          break;
        case 'p':
          put(decimal(line()));
          break;
        case 'h':
          push(memo(le(1)));
          break;
        case 'j':
          push(memo(le(4)));
          break;
        case 'g':
          push(memo(decimal(line())));
          break;
        case '0':  // POP
          pop();
          break;
        case '2':  // DUP
          // push takes its argument by value, so the copy exists before the stack can reallocate
          // and invalidate the reference from top().
          push(top("DUP"));
          break;
        default:
          fail("unsupported opcode 0x" + hex(op));
      }
    }
  }

 private:
  // pos_ is the next unread byte, so the position reported usually lies just after the opcode or
  // argument at fault.
  [[noreturn]] void fail(const std::string& what) const {
    throw PickleError("older-format state file, byte " + std::to_string(pos_) + ": " + what);
  }
  static std::string hex(std::uint8_t b) {
    static constexpr char HEX[] = "0123456789abcdef";
    return {HEX[b >> 4], HEX[b & 15]};
  }

  std::uint8_t byte() {
    if (pos_ >= data_.size()) fail("truncated");
    return data_[pos_++];
  }
  BytesView take(std::uint64_t n) {
    // Compares with what is left instead of adding to pos_, because an 8-byte length from the
    // input could make the sum wrap.
    if (n > data_.size() - pos_) fail("truncated");
    BytesView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Starts from the last byte, which is the most significant: 01 02 gives 0x0201 = 513. n must not
  // exceed 8, or the top bytes would be shifted out.
  std::uint64_t le(int n) {
    BytesView b = take(n);
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }
  std::uint64_t be(int n) {
    BytesView b = take(n);
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
  }
  BytesView line() {
    std::size_t start = pos_;
    while (pos_ < data_.size() && data_[pos_] != '\n') ++pos_;
    // Reaching the end without a newline is an error. Otherwise the view leaves the newline out
    // and pos_ steps past it.
    if (pos_ >= data_.size()) fail("unterminated line");
    return data_.subspan(start, pos_++ - start);
  }

  Value text(BytesView utf8) {
    if (!is_valid_utf8(utf8)) fail("text that is not UTF-8");
    return Value(to_text(utf8));
  }
  // Two's-complement little-endian integer of n bytes.
  Value long_bytes(std::uint64_t n) {
    BytesView b = take(n);
    if (n == 0) return Value(0);
    // Nine bytes are let through because a positive value that fills all 64 bits needs an extra
    // sign byte. Value::integer then checks the range.
    if (n > 9) fail("integer wider than 64 bits");
    Int128 v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[i];
    // A set top bit means a negative number: 00 ff reads as 0xff00 = 65280, and subtracting 65536
    // gives -256.
    if (b[n - 1] & 0x80) v -= Int128{1} << (8 * n);
    try {
      return Value::integer(v);
    } catch (const std::out_of_range&) {
      fail("integer wider than 64 bits");
    }
  }
  // With booleans set, "01" and "00" are truth values while "1" is the number 1. Without it, one
  // trailing L is dropped.
  Value int_line(BytesView text, bool booleans) {
    std::string s = to_text(text);
    if (booleans && s == "01") return Value(true);
    if (booleans && s == "00") return Value(false);
    if (!booleans && !s.empty() && s.back() == 'L') s.pop_back();
    std::int64_t v;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole line must be used up, so an empty line, trailing characters or a number beyond 64
    // bits all fail.
    if (ec != std::errc() || end != s.data() + s.size()) fail("bad integer");
    return Value(v);
  }
  // Parses a memo id written as text. Negative ids are refused before the cast could turn them
  // into huge ones.
  std::uint64_t decimal(BytesView text) {
    Value v = int_line(text, false);
    if (!v.is_integer() || v.as_int64() < 0) fail("bad memo index");
    return static_cast<std::uint64_t>(v.as_int64());
  }
  Value float_line(BytesView text) {
    std::string s = to_text(text);
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, including an embedded zero byte, so
    // anything left over is an error.
    if (s.empty() || end != s.c_str() + s.size()) fail("bad float");
    return Value(d);
  }
  // A protocol 0 string: quoted, with Python escapes; only the plain forms.
  std::string quoted_line(BytesView text) {
    std::string s = to_text(text);
    if (s.size() < 2 || (s.front() != '\'' && s.front() != '"') || s.back() != s.front()) {
      fail("bad quoted string");
    }
    std::string out;
    // Starts after the opening quote and ends before the closing one.
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      if (s[i] != '\\') {
        out += s[i];
        continue;
      }
      // Steps to the escaped character, which must not be the closing quote: a text ending in a
      // lone backslash before that quote fails.
      if (++i + 1 >= s.size()) fail("bad escape");
      switch (s[i]) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
          out += '\\';
          break;
        case '\'':
          out += '\'';
          break;
        case '"':
          out += '"';
          break;
        case 'x': {
          if (i + 2 >= s.size() - 1 + 1) fail("bad escape");
          unsigned v = 0;
          auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
          // Both hex digits must be consumed, so \x41 gives the letter A, while \x4 followed by a
          // quote fails.
          if (ec != std::errc() || end != s.data() + i + 3) fail("bad escape");
          out += static_cast<char>(v);
          i += 2;
          break;
        }
        default:
          fail("unsupported escape");
      }
    }
    return out;
  }

  void push(Value v) {
    if (stack_.size() >= MAX_STACK) fail("stack too deep");
    // stack_ and live_ grow and shrink together, so live_[k] belongs to stack_[k].
    stack_.push_back(std::move(v));
    live_.emplace_back();
  }
  // Removes the stack entries from `start` on and answers them. A memoized
  // container may still be filled while it is on the stack, so its memo
  // entry is taken from it only when it leaves the stack.
  Value::List take_from(std::size_t start) {
    for (std::size_t k = start; k < stack_.size(); ++k) {
      // Copies the value into the memo while it is still intact; the move below would leave
      // nothing to copy. Clearing the position makes memo() use the stored copy from now on.
      for (std::uint64_t id : live_[k]) memo_[id] = {stack_[k], std::nullopt};
    }
    Value::List items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(stack_.end()));
    stack_.resize(start);
    live_.resize(start);
    return items;
  }
  // The lowest height that pop and pop_n may reach: values under the latest open mark belong to an
  // outer group.
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  Value pop() {
    if (stack_.size() <= floor()) fail("stack underflow");
    return std::move(take_from(stack_.size() - 1).front());
  }
  Value& top(const char* op) {
    if (stack_.empty()) fail(std::string("empty stack at ") + op);
    return stack_.back();
  }
  Value::List pop_n(std::size_t n) {
    if (stack_.size() < floor() + n) fail("stack underflow");
    return take_from(stack_.size() - n);
  }
  // Closes the latest group and returns its values in the order they were pushed; an empty group
  // gives an empty list.
  Value::List pop_mark() {
    if (marks_.empty()) fail("no mark");
    std::size_t mark = marks_.back();
    marks_.pop_back();
    return take_from(mark);
  }
  void put(std::uint64_t id) {
    if (stack_.empty()) fail("empty stack at PUT");
    // Stores only the position, with an empty placeholder value. A list memoized while empty and
    // filled afterwards is thus fetched with its items.
    memo_[id] = {Value(), stack_.size() - 1};
    live_.back().push_back(id);
  }
  // Items alternate between key and value, so their number must be even. A repeated key takes the
  // later value.
  void set_items(Value& map, Value::List items) {
    if (!map.is_map()) fail("SETITEMS on a non-dict");
    if (items.size() % 2 != 0) fail("odd number of dict items");
    for (std::size_t i = 0; i < items.size(); i += 2) {
      map.as_map().insert_or_assign(std::move(items[i]), std::move(items[i + 1]));
    }
  }
  Value memo(std::uint64_t index) const {
    auto it = memo_.find(index);
    if (it == memo_.end()) fail("unknown memo index");
    // While the value is on the stack its current state is returned; after that, the copy which
    // take_from stored.
    return it->second.on_stack ? stack_[*it->second.on_stack] : it->second.value;
  }

  struct MemoEntry {
    Value value;
    std::optional<std::size_t> on_stack;  // stack position while still there
  };

  BytesView data_;
  std::size_t pos_ = 0;
  std::vector<Value> stack_;
  std::vector<std::size_t> marks_;
  std::vector<std::vector<std::uint64_t>> live_;  // memo ids of each stack entry
  std::map<std::uint64_t, MemoEntry> memo_;
};

}  // namespace

// Each call starts with an empty stack and memo, so nothing carries over from one input to the
// next.
Value load_pickle(BytesView data) { return Unpickler(data).run(); }

}  // namespace merva::storage
