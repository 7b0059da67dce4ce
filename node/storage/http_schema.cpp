// The HTTPS storage protocol's CDDL schemas (see http_schema.hpp).
#include "node/storage/http_schema.hpp"

#include <variant>

#include "node/core/remote_interfaces.hpp"
#include "node/util/cbor.hpp"

namespace merva::storage {

// A node is filled once by make() and then held through a pointer to const, so copying a Cddl
// shares its subtree. That is how share_set() can sit inside several schemas at no cost.
struct Cddl::Node {
  enum class Kind { uint, bstr, tstr, boolean, null, either, array, set, map, map_of };
  Kind kind = Kind::uint;
  // Both bounds are inclusive and their meaning follows kind: the largest value for uint, which
  // ignores min, the length of a tstr, and the number of items or entries for array, set and
  // map_of. The other kinds ignore them.
  std::uint64_t min = 0, max = UINT64_MAX;
  std::vector<Cddl> children;                  // either: 2; array/set: 1; map_of: key, value
  std::vector<std::pair<Value, Cddl>> fields;  // map
};

namespace {

using Kind = Cddl::Node::Kind;

Cddl make(Kind kind, std::uint64_t min = 0, std::uint64_t max = UINT64_MAX,
          std::vector<Cddl> children = {}, std::vector<std::pair<Value, Cddl>> fields = {}) {
  Cddl::Node node;
  node.kind = kind;
  node.min = min;
  node.max = max;
  node.children = std::move(children);
  node.fields = std::move(fields);
  Cddl c;
  c.node = std::make_shared<const Cddl::Node>(std::move(node));
  return c;
}

// Needs a text or byte string key, so check() tests the kind of a received key before it calls
// this.
std::string key_text(const Value& key) {
  return key.is_text() ? key.as_text() : to_text(key.as_bytes());
}

// The place grows as check() descends, and an empty one means the root, printed as "$". A bad
// offset in the first test of share 3 is reported at ".test-write-vectors[3].test[0].offset".
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw CddlError("Schema validation failed at " + (where.empty() ? "$" : where) + ": " + what);
}

// UINT64_MAX stands for no upper bound: 0 and UINT64_MAX give "0 or more", while 1 and 32765 give
// "1 to 32765".
std::string count_text(std::uint64_t min, std::uint64_t max) {
  return max == UINT64_MAX ? std::to_string(min) + " or more"
                           : std::to_string(min) + " to " + std::to_string(max);
}

// Declared ahead because matches() and check() call each other.
void check(const Cddl::Node& n, const Value& v, const std::string& where);

// Turns a schema failure into false for a choice's first alternative. The place is left empty
// since the message is dropped; exceptions other than CddlError still pass through.
bool matches(const Cddl::Node& n, const Value& v) {
  try {
    check(n, v, "");
    return true;
  } catch (const CddlError&) {
    return false;
  }
}

void check_count(const Cddl::Node& n, std::size_t size, const std::string& where,
                 const char* what) {
  if (size < n.min || size > n.max) {
    fail(where, std::string("expected ") + count_text(n.min, n.max) + " " + what + ", got " +
                    std::to_string(size));
  }
}

// Walks schema and value together, depth first, and throws at the first mismatch; a normal return
// means the value fits. Each recursive call moves to a child of the schema node, so the depth is
// set by the schema and not by how deeply the received value is nested.
void check(const Cddl::Node& n, const Value& v, const std::string& where) {
  // This lambda leaves only by throwing, so the code after each kind test may use the accessors of
  // that kind.
  auto expect = [&](const char* kind) {
    fail(where, std::string("expected ") + kind + ", got " + std::string(v.kind_name()));
  };
  switch (n.kind) {
    case Kind::uint:
      // The comparison is done in 128 bits so that negative integers and the whole uint64 range
      // are both representable. With a max of 255, -1 is reported as not a uint and 256 as above
      // the maximum.
      if (!v.is_integer() || v.as_int128() < 0) expect("uint");
      if (v.as_int128() > static_cast<Int128>(n.max)) {
        fail(where, "uint above " + std::to_string(n.max));
      }
      return;
    case Kind::bstr:
      if (!v.is_bytes()) expect("bstr");
      return;
    case Kind::tstr:
      if (!v.is_text()) expect("tstr");
      if (v.size() < n.min || v.size() > n.max) {
        fail(where, "expected a text of " + count_text(n.min, n.max) + " bytes, got " +
                        std::to_string(v.size()));
      }
      return;
    case Kind::boolean:
      if (!v.is_bool()) expect("bool");
      return;
    case Kind::null:
      if (!v.is_none()) expect("null");
      return;
    case Kind::either:
      // The first alternative fails silently, so the error comes from the second: a text given as
      // new-length is reported as "expected null", although a uint would also do.
      if (matches(*n.children[0].node, v)) return;
      check(*n.children[1].node, v, where);
      return;
    case Kind::array:
    case Kind::set: {
      if (n.kind == Kind::array && !v.is_list()) expect("array");
      if (n.kind == Kind::set && !v.is_set()) expect("#6.258 set");
      // The count is tested before any item, so an overlong list is refused without being walked.
      check_count(n, v.items().size(), where, "items");
      std::size_t i = 0;
      for (const Value& item : v.items()) {
        check(*n.children[0].node, item, where + "[" + std::to_string(i++) + "]");
      }
      return;
    }
    case Kind::map: {
      if (!v.is_map()) expect("map");
      // Unknown keys are looked for before missing ones, so a map with both faults is reported for
      // the unknown key. The search is linear, which suits the field lists in use here: none has
      // more than three entries.
      for (const auto& [key, value] : v.as_map()) {
        bool known = false;
        for (const auto& field : n.fields) known = known || field.first == key;
        if (!known) {
          fail(where, key.is_text() || key.is_bytes()
                          ? "unexpected key '" + key_text(key) + "'"
                          : "unexpected key of kind " + std::string(key.kind_name()));
        }
      }
      for (const auto& [key, schema] : n.fields) {
        const Value* value = v.find(key);
        if (!value) fail(where, "missing key '" + key_text(key) + "'");
        check(*schema.node, *value, where + "." + key_text(key));
      }
      return;
    }
    case Kind::map_of: {
      if (!v.is_map()) expect("map");
      check_count(n, v.as_map().size(), where, "entries");
      for (const auto& [key, value] : v.as_map()) {
        // The key is checked before it is used to build the place. With share_number() as key
        // schema, as_uint64() below therefore sees only 0 to 255.
        check(*n.children[0].node, key, where + " key");
        std::string place =
            key.is_integer() ? where + "[" + std::to_string(key.as_uint64()) + "]" : where + "[]";
        check(*n.children[1].node, value, place);
      }
      return;
    }
  }
}

Cddl share_number_list(const Cddl& item, std::uint64_t max) { return Cddl::set(item, 0, max); }

}  // namespace

Cddl Cddl::uint(std::uint64_t max) { return make(Kind::uint, 0, max); }
Cddl Cddl::bstr() { return make(Kind::bstr); }
Cddl Cddl::tstr(std::uint64_t min_size, std::uint64_t max_size) {
  return make(Kind::tstr, min_size, max_size);
}
Cddl Cddl::boolean() { return make(Kind::boolean); }
Cddl Cddl::null() { return make(Kind::null); }
// The order matters to callers: a value that fits neither alternative gets the message of b.
Cddl Cddl::either(Cddl a, Cddl b) { return make(Kind::either, 0, UINT64_MAX, {a, b}); }
Cddl Cddl::array(Cddl item, std::uint64_t min_count, std::uint64_t max_count) {
  return make(Kind::array, min_count, max_count, {item});
}
Cddl Cddl::set(Cddl item, std::uint64_t min_count, std::uint64_t max_count) {
  return make(Kind::set, min_count, max_count, {item});
}
Cddl Cddl::map(std::vector<std::pair<Value, Cddl>> fields) {
  return make(Kind::map, 0, UINT64_MAX, {}, std::move(fields));
}
// check() relies on this order of children: the key schema first, the value schema second.
Cddl Cddl::map_of(Cddl key, Cddl value, std::uint64_t min_count, std::uint64_t max_count) {
  return make(Kind::map_of, min_count, max_count, {key, value});
}

void Cddl::validate(const Value& value) const { check(*node, value, ""); }

// Both faults leave as CddlError, so a caller handles one type; HTTPServer::handle turns it into a
// 400. The value is returned only after validation, so callers can read required fields without
// testing for them.
Value decode_and_validate(BytesView cbor, const Cddl& schema) {
  Value value;
  try {
    value = util::cbor::decode(cbor);
  } catch (const util::cbor::CborDecodeError& e) {
    throw CddlError(e.what());
  }
  schema.validate(value);
  return value;
}

namespace schemas {

// Like the other schemas, this is a function-local static: the language makes its first
// construction thread-safe, and the reference stays valid afterwards. The server depends on that
// when it passes a schema's address to a pool thread.
const Cddl& share_number() {
  static const Cddl s = Cddl::uint(255);
  return s;
}

const Cddl& share_set() {
  // 256 is the number of distinct values in 0 to 255. An empty set is valid.
  static const Cddl s = share_number_list(share_number(), 256);
  return s;
}

const Cddl& allocate_buckets() {
  static const Cddl s =
      Cddl::map({{"share-numbers", share_set()}, {"allocated-size", Cddl::uint()}});
  return s;
}

const Cddl& advise_corrupt_share() {
  static const Cddl s = Cddl::map({{"reason", Cddl::tstr(1, 32765)}});
  return s;
}

const Cddl& mutable_read_test_write() {
  // Tests and reads are limited to 30 each, while the number of writes has no limit of its own
  // here. The key new-length must be present even when no length is given; it is then null.
  static const Cddl s = [] {
    Cddl test =
        Cddl::map({{"offset", Cddl::uint()}, {"size", Cddl::uint()}, {"specimen", Cddl::bstr()}});
    Cddl write = Cddl::map({{"offset", Cddl::uint()}, {"data", Cddl::bstr()}});
    Cddl vectors = Cddl::map({{"test", Cddl::array(test, 0, 30)},
                              {"write", Cddl::array(write)},
                              {"new-length", Cddl::either(Cddl::uint(), Cddl::null())}});
    Cddl read = Cddl::map({{"offset", Cddl::uint()}, {"size", Cddl::uint()}});
    return Cddl::map({{"test-write-vectors", Cddl::map_of(share_number(), vectors, 0, 256)},
                      {"read-vector", Cddl::array(read, 0, 30)}});
  }();
  return s;
}

const Cddl& get_version() {
  // The keys here are byte strings, unlike the text keys of the other schemas. The maps are
  // closed, so a key added to the server's version answer must be added here too, or validation of
  // that answer fails.
  static const Cddl s = [] {
    Cddl numbers = Cddl::map({{Value(to_bytes("maximum-immutable-share-size")), Cddl::uint()},
                              {Value(to_bytes("maximum-mutable-share-size")), Cddl::uint()},
                              {Value(to_bytes("available-space")), Cddl::uint()}});
    return Cddl::map({{Value(storage_protocol_v1()), numbers},
                      {Value(to_bytes("application-version")), Cddl::bstr()}});
  }();
  return s;
}

const Cddl& allocate_buckets_answer() {
  static const Cddl s = Cddl::map({{"already-have", share_set()}, {"allocated", share_set()}});
  return s;
}

const Cddl& immutable_write_share_chunk() {
  // An empty list is valid and is what remains when no range is left to write.
  static const Cddl s = Cddl::map(
      {{"required", Cddl::array(Cddl::map({{"begin", Cddl::uint()}, {"end", Cddl::uint()}}))}});
  return s;
}

const Cddl& list_shares() { return share_set(); }

const Cddl& mutable_read_test_write_answer() {
  static const Cddl s =
      Cddl::map({{"success", Cddl::boolean()},
                 {"data", Cddl::map_of(share_number(), Cddl::array(Cddl::bstr()), 0, 256)}});
  return s;
}

}  // namespace schemas
}  // namespace merva::storage
