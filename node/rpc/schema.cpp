#include "node/rpc/schema.hpp"

#include <algorithm>
#include <utility>

namespace merva::rpc {

struct Schema::Node {
  Kind kind = Kind::any;
  Int128 min = 0, max = 0;                               // integers
  std::uint64_t min_length = 0, max_length = UNBOUNDED;  // bytes, text, counts
  std::vector<Schema> children;  // item; key and value; tuple items; the optional's schema
  std::string name;              // interface wire name or copyable type name
};

namespace {

std::string decimal(Int128 value) {
  if (value == 0) return "0";
  bool negative = value < 0;
  // Work on the magnitude as unsigned, so the most negative value is fine.
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
               : static_cast<unsigned __int128>(value);
  std::string digits;
  while (magnitude > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string count_text(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A bound for messages: " of at most 1000 bytes", " of exactly 32 bytes".
std::string length_bound(std::uint64_t min, std::uint64_t max, std::string_view unit) {
  if (min == max) return " of exactly " + std::to_string(max) + " " + std::string(unit);
  if (max == UNBOUNDED) {
    return min == 0 ? "" : " of at least " + std::to_string(min) + " " + std::string(unit);
  }
  if (min == 0) return " of at most " + std::to_string(max) + " " + std::string(unit);
  return " of " + std::to_string(min) + " to " + std::to_string(max) + " " + std::string(unit);
}

std::string count_bound(std::uint64_t max) {
  return max == UNBOUNDED ? "" : " (at most " + std::to_string(max) + ")";
}

// The kind and size of a value, for messages: never its contents.
std::string got(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::none:
      return "none";
    case Value::Kind::boolean:
      return "a boolean";
    case Value::Kind::integer:
      return "an integer";
    case Value::Kind::floating:
      return "a float";
    case Value::Kind::bytes:
      return "a byte string of " + count_text(value.size(), "byte", "bytes");
    case Value::Kind::text:
      return "a text of " + count_text(value.size(), "byte", "bytes");
    case Value::Kind::list:
      return "a list of " + count_text(value.size(), "item", "items");
    case Value::Kind::tuple:
      return "a tuple of " + count_text(value.size(), "item", "items");
    case Value::Kind::set:
      return "a set of " + count_text(value.size(), "item", "items");
    case Value::Kind::map:
      return "a mapping of " + count_text(value.size(), "entry", "entries");
  }
  return "a value";
}

bool within(std::uint64_t n, std::uint64_t min, std::uint64_t max) { return n >= min && n <= max; }

// A CBOR head (initial byte and an argument of up to 8 bytes).
constexpr std::uint64_t kMaxHeadSize = 9;
// A reference on the wire: {"\0r": [owner, id, wire name]}, with the wire
// name of any sensible length.
constexpr std::uint64_t kMaxReferenceWireSize = 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UNBOUNDED - b ? UNBOUNDED : a + b;
}
std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UNBOUNDED / b ? UNBOUNDED : a * b;
}

// Grows the path for one nested value and restores it afterwards.
class PathStep {
 public:
  PathStep(std::string& path, std::string_view step) : path_(path), size_(path.size()) {
    path_ += step;
  }
  ~PathStep() { path_.resize(size_); }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;

 private:
  std::string& path_;
  std::size_t size_;
};

// Operation names come from peers: print them safely.
std::string printable_name(std::string_view name) {
  constexpr std::size_t MAX_SHOWN = 100;
  std::string out;
  for (char c : name.substr(0, MAX_SHOWN)) {
    auto byte = static_cast<unsigned char>(c);
    out += (byte >= 0x20 && byte < 0x7f) ? c : '?';
  }
  if (name.size() > MAX_SHOWN) out += "...";
  return out;
}

}  // namespace

// --- Constructors -------------------------------------------------------------

namespace {
std::shared_ptr<Schema::Node> make_node(Schema::Kind kind) {
  auto node = std::make_shared<Schema::Node>();
  node->kind = kind;
  return node;
}
}  // namespace

Schema Schema::any() { return Schema(make_node(Kind::any)); }
Schema Schema::none() { return Schema(make_node(Kind::none)); }
Schema Schema::boolean() { return Schema(make_node(Kind::boolean)); }
Schema Schema::floating() { return Schema(make_node(Kind::floating)); }

Schema Schema::integer(Int128 min, Int128 max) {
  if (min > max) throw std::invalid_argument("integer schema: minimum above maximum");
  auto node = make_node(Kind::integer);
  node->min = min;
  node->max = max;
  return Schema(node);
}

Schema Schema::bytes(std::uint64_t max_length, std::uint64_t min_length) {
  if (min_length > max_length) throw std::invalid_argument("bytes schema: minimum above maximum");
  auto node = make_node(Kind::bytes);
  node->min_length = min_length;
  node->max_length = max_length;
  return Schema(node);
}

Schema Schema::text(std::uint64_t max_length) {
  auto node = make_node(Kind::text);
  node->max_length = max_length;
  return Schema(node);
}

namespace {
std::shared_ptr<Schema::Node> container(Schema::Kind kind, std::vector<Schema> children,
                                        std::uint64_t max_count) {
  auto node = make_node(kind);
  node->children = std::move(children);
  node->max_length = max_count;
  return node;
}
}  // namespace

Schema Schema::list_of(Schema item, std::uint64_t max_count) {
  return Schema(container(Kind::list, {std::move(item)}, max_count));
}
Schema Schema::set_of(Schema item, std::uint64_t max_count) {
  return Schema(container(Kind::set, {std::move(item)}, max_count));
}
Schema Schema::map_of(Schema key, Schema value, std::uint64_t max_count) {
  return Schema(container(Kind::map, {std::move(key), std::move(value)}, max_count));
}
Schema Schema::tuple_of(std::vector<Schema> items) {
  std::uint64_t count = items.size();
  auto node = container(Kind::tuple, std::move(items), count);
  node->min_length = count;
  return Schema(node);
}
Schema Schema::or_none(Schema schema) {
  return Schema(container(Kind::optional, {std::move(schema)}, UNBOUNDED));
}

Schema Schema::reference(std::string interface_wire_name) {
  auto node = make_node(Kind::reference);
  node->name = std::move(interface_wire_name);
  return Schema(node);
}
Schema Schema::any_reference() { return reference(""); }

Schema Schema::copyable(std::string type_name) {
  auto node = make_node(Kind::copyable);
  node->name = std::move(type_name);
  return Schema(node);
}

Schema::Kind Schema::kind() const { return node_->kind; }

std::uint64_t Schema::max_wire_size() const {
  const Node& node = *node_;
  switch (node.kind) {
    case Kind::any:
    case Kind::copyable:
      return UNBOUNDED;
    case Kind::none:
    case Kind::boolean:
      return 1;
    case Kind::integer:
    case Kind::floating:
      return kMaxHeadSize;
    case Kind::bytes:
    case Kind::text:
      return saturating_add(kMaxHeadSize, node.max_length);
    case Kind::list:
    case Kind::set:
      // A set is an array inside a tag.
      return saturating_add(2 * kMaxHeadSize,
                            saturating_multiply(node.max_length,
                                                node.children[0].max_wire_size()));
    case Kind::map:
      return saturating_add(
          kMaxHeadSize,
          saturating_multiply(node.max_length, saturating_add(node.children[0].max_wire_size(),
                                                              node.children[1].max_wire_size())));
    case Kind::tuple: {
      std::uint64_t size = kMaxHeadSize;
      for (const Schema& item : node.children) size = saturating_add(size, item.max_wire_size());
      return size;
    }
    case Kind::optional:
      return std::max<std::uint64_t>(1, node.children[0].max_wire_size());
    case Kind::reference:
      return kMaxReferenceWireSize;
  }
  return UNBOUNDED;
}

// --- Description --------------------------------------------------------------

std::string Schema::describe() const {
  const Node& n = *node_;
  switch (n.kind) {
    case Kind::any:
      return "any value";
    case Kind::none:
      return "none";
    case Kind::boolean:
      return "a boolean";
    case Kind::integer:
      return "an integer in " + decimal(n.min) + ".." + decimal(n.max);
    case Kind::floating:
      return "a float";
    case Kind::bytes:
      return "a byte string" + length_bound(n.min_length, n.max_length, "bytes");
    case Kind::text:
      return "a text" + length_bound(0, n.max_length, "bytes");
    case Kind::list:
      return "a list of " + n.children[0].describe() + count_bound(n.max_length);
    case Kind::set:
      return "a set of " + n.children[0].describe() + count_bound(n.max_length);
    case Kind::map:
      return "a mapping from " + n.children[0].describe() + " to " + n.children[1].describe() +
             count_bound(n.max_length);
    case Kind::tuple: {
      std::string out = "a tuple of (";
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        if (i > 0) out += ", ";
        out += n.children[i].describe();
      }
      return out + ")";
    }
    case Kind::optional:
      return n.children[0].describe() + " or none";
    case Kind::reference:
      return n.name.empty() ? "a reference" : "a reference to " + n.name;
    case Kind::copyable:
      return "a copyable " + n.name;
  }
  return "a value";
}

// --- Checking -----------------------------------------------------------------

void Schema::check(const Value& value, std::string_view where, const WireMarks* marks) const {
  std::string path(where);
  check_at(value, path, marks);
}

bool Schema::accepts(const Value& value, const WireMarks* marks) const {
  try {
    check(value, "value", marks);
    return true;
  } catch (const Violation&) {
    return false;
  }
}

void Schema::check_at(const Value& value, std::string& path, const WireMarks* marks) const {
  const Node& n = *node_;
  auto refuse = [&]() -> void {
    throw Violation(path + ": expected " + describe() + ", got " + got(value));
  };
  auto check_items = [&](const Schema& item) {
    const Value::List& items = value.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      PathStep step(path, "[" + std::to_string(i) + "]");
      item.check_at(items[i], path, marks);
    }
  };

  switch (n.kind) {
    case Kind::any:
      return;
    case Kind::none:
      if (!value.is_none()) refuse();
      return;
    case Kind::boolean:
      if (!value.is_bool()) refuse();
      return;
    case Kind::integer:
      if (!value.is_integer()) refuse();
      if (value.as_int128() < n.min || value.as_int128() > n.max) {
        throw Violation(path + ": expected " + describe() + ", got an integer out of that range");
      }
      return;
    case Kind::floating:
      if (!value.is_float()) refuse();
      return;
    case Kind::bytes:
      if (!value.is_bytes() || !within(value.size(), n.min_length, n.max_length)) refuse();
      return;
    case Kind::text:
      if (!value.is_text() || value.size() > n.max_length) refuse();
      return;
    case Kind::list:
      if (!(value.is_list() || value.is_tuple()) || value.size() > n.max_length) refuse();
      check_items(n.children[0]);
      return;
    case Kind::set:
      if (!value.is_set() || value.size() > n.max_length) refuse();
      check_items(n.children[0]);
      return;
    case Kind::tuple: {
      if (!(value.is_list() || value.is_tuple()) || value.size() != n.children.size()) refuse();
      const Value::List& items = value.items();
      for (std::size_t i = 0; i < items.size(); ++i) {
        PathStep step(path, "[" + std::to_string(i) + "]");
        n.children[i].check_at(items[i], path, marks);
      }
      return;
    }
    case Kind::map: {
      if (!value.is_map() || value.size() > n.max_length) refuse();
      std::size_t index = 0;
      for (const auto& [key, item] : value.as_map()) {
        {
          PathStep step(path, "[key of entry " + std::to_string(index) + "]");
          n.children[0].check_at(key, path, marks);
        }
        {
          PathStep step(path, "[entry " + std::to_string(index) + "]");
          n.children[1].check_at(item, path, marks);
        }
        ++index;
      }
      return;
    }
    case Kind::optional:
      if (!value.is_none()) n.children[0].check_at(value, path, marks);
      return;
    case Kind::reference: {
      auto interface = marks ? marks->reference_interface(value) : std::nullopt;
      if (!interface) refuse();
      if (!n.name.empty() && *interface != n.name) {
        throw Violation(path + ": expected " + describe() + ", got a reference to " +
                        (interface->empty() ? std::string("an object of no interface")
                                            : printable_name(*interface)));
      }
      return;
    }
    case Kind::copyable: {
      auto type = marks ? marks->copyable_type(value) : std::nullopt;
      if (!type) refuse();
      if (*type != n.name) {
        throw Violation(path + ": expected " + describe() + ", got a copyable " +
                        printable_name(*type));
      }
      return;
    }
  }
}

// --- Remote interfaces --------------------------------------------------------

RemoteInterface::RemoteInterface(std::string name, std::string wire_name,
                                 std::vector<Operation> operations)
    : name_(std::move(name)),
      wire_name_(wire_name.empty() ? name_ : std::move(wire_name)),
      operations_(std::move(operations)) {
  for (const Operation& op : operations_) {
    // [CALL, request id, target id, operation name, [arguments...]]
    std::uint64_t size = 1 + 1 + 2 * kMaxHeadSize + kMaxHeadSize + op.name.size() + kMaxHeadSize;
    for (const Argument& argument : op.arguments) {
      size = saturating_add(size, argument.schema.max_wire_size());
    }
    call_sizes_.push_back(size);
    max_call_size_ = std::max(max_call_size_, size);
  }
}

std::uint64_t RemoteInterface::max_call_size(const Operation& operation) const {
  auto index = static_cast<std::size_t>(&operation - operations_.data());
  return index < call_sizes_.size() ? call_sizes_[index] : UNBOUNDED;
}

const Operation* RemoteInterface::find(std::string_view operation) const {
  for (const Operation& op : operations_) {
    if (op.name == operation) return &op;
  }
  return nullptr;
}

const Operation& RemoteInterface::declared(std::string_view operation) const {
  const Operation* op = find(operation);
  if (!op) throw Violation(name_ + " has no operation '" + printable_name(operation) + "'");
  return *op;
}

const Operation& RemoteInterface::check_call(std::string_view operation,
                                             const std::vector<Value>& args,
                                             const WireMarks* marks) const {
  const Operation* op = &declared(operation);
  std::string where = name_ + "." + op->name;
  if (args.size() != op->arguments.size()) {
    throw Violation(where + " takes " + count_text(op->arguments.size(), "argument", "arguments") +
                    ", got " + std::to_string(args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    op->arguments[i].schema.check(args[i], where + " argument " + op->arguments[i].name, marks);
  }
  return *op;
}

void RemoteInterface::check_result(const Operation& operation, const Value& result,
                                   const WireMarks* marks) const {
  operation.result.check(result, name_ + "." + operation.name + " result", marks);
}

}  // namespace merva::rpc
