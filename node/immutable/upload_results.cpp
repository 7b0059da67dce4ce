// Upload results and the helper's copyable results: see upload_results.hpp.
#include "node/immutable/upload_results.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "node/core/remote_interfaces.hpp"
#include "node/rpc/remote.hpp"

namespace merva::immutable {
namespace {

// Turns a helper's upload results into the value tree that the RPC layer carries, and back.
// Writing and reading look fields up by the same name constants, so both directions agree on the
// keys. The reading side passes each known field through small checkers that end in `refuse`,
// which throws with the field's name but not the offending value. A missing field and one set to
// none are treated alike, and fields with unknown names are ignored. The record is built in a
// local, so a refused one leaves nothing half filled behind.
constexpr std::uint64_t MAX_SHARE_NUMBER = 255;

// Field names of the record's state, in the order they are written.
constexpr std::string_view TIMINGS = "timings";
constexpr std::string_view SHAREMAP = "sharemap";
constexpr std::string_view SERVERMAP = "servermap";
constexpr std::string_view FILE_SIZE = "file_size";
constexpr std::string_view CIPHERTEXT_FETCHED = "ciphertext_fetched";
constexpr std::string_view URI = "uri";
constexpr std::string_view PREEXISTING_SHARES = "preexisting_shares";
constexpr std::string_view PUSHED_SHARES = "pushed_shares";
constexpr std::string_view URI_EXTENSION_HASH = "uri_extension_hash";
constexpr std::string_view URI_EXTENSION_DATA = "uri_extension_data";
constexpr std::string_view VERIFYCAPSTR = "verifycapstr";

[[noreturn]] void refuse(std::string_view field, std::string_view why) {
  throw std::invalid_argument("HelperUploadResults field '" + std::string(field) +
                              "': " + std::string(why));
}

Value share_numbers(const std::set<ShareNumber>& shares) {
  Value::List items;
  for (ShareNumber s : shares) items.emplace_back(s);
  return Value::set(std::move(items));
}

// An unset optional still gets its key in the record, with an empty value that the reader takes
// for none.
template <class T>
Value optional_value(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}

ShareNumber share_number_of(const Value& v, std::string_view field) {
  // The kind is tested before the number is read, and the range is checked at 128 bits before the
  // narrowing cast. So 255 passes, while 256 and -1 are refused instead of wrapping into a
  // valid-looking share number.
  if (!v.is_integer() || v.as_int128() < 0 || v.as_int128() > MAX_SHARE_NUMBER) {
    refuse(field, "share numbers must be integers from 0 to 255");
  }
  return static_cast<ShareNumber>(v.as_int128());
}

// Repeated numbers collapse in the set, and an empty sequence gives an empty set. One bad item
// refuses the whole field.
std::set<ShareNumber> share_numbers_of(const Value& v, std::string_view field) {
  if (!v.is_sequence()) refuse(field, "expected a set of share numbers");
  std::set<ShareNumber> out;
  for (const Value& item : v.items()) out.insert(share_number_of(item, field));
  return out;
}

// The result is a reference into `v`, so `v` must outlive every use of it.
const ValueMap& map_of(const Value& v, std::string_view field) {
  if (!v.is_map())
    refuse(field, std::string("expected a mapping, got ") + std::string(v.kind_name()));
  return v.as_map();
}

// A null pointer means the key was absent. The bounds are compared at 128 bits, so -1 and 2^64 are
// both refused before the value is narrowed to 64 bits.
std::optional<std::uint64_t> optional_count(const Value* v, std::string_view field) {
  if (v == nullptr || v->is_none()) return std::nullopt;
  if (!v->is_integer() || v->as_int128() < 0 || v->as_int128() > Int128(UINT64_MAX)) {
    refuse(field, "expected a non-negative integer or none");
  }
  return v->as_uint64();
}

std::optional<Bytes> optional_bytes(const Value* v, std::string_view field) {
  if (v == nullptr || v->is_none()) return std::nullopt;
  if (!v->is_bytes()) refuse(field, "expected bytes or none");
  return v->as_bytes();
}

}  // namespace

ValueMap ueb_value_map(const UEBData& data) {
  ValueMap out;
  for (const auto& [key, value] : data) {
    // The generic lambda is instantiated for every alternative of the variant, so a type added to
    // UEBData must also be one that Value can be built from.
    out.insert(Value(key), std::visit([](const auto& v) { return Value(v); }, value));
  }
  return out;
}

void HelperUploadResults::register_copyable_type() {
  rpc::register_copyable(upload_results_type_name());
}

void HelperUploadResults::register_helper_protocol() {
  // The initialiser of a function-local static runs once, even with concurrent first calls. If a
  // registration throws, the static stays uninitialised and the next call runs the whole list
  // again.
  static const bool registered = [] {
    rpc::register_interface(RIHelper());
    rpc::register_interface(RICHKUploadHelper());
    rpc::register_interface(RIEncryptedUploadable());
    register_copyable_type();
    return true;
  }();
  static_cast<void>(registered);
}

Value HelperUploadResults::to_value() const {
  ValueMap timing_map;
  for (const auto& [name, seconds] : timings) timing_map.insert(Value(name), Value(seconds));
  ValueMap share_map;
  for (const auto& [shnum, ids] : sharemap) {
    // Server ids go out as a set of byte strings, the shape that `from_value` checks for. A plain
    // string in this place would be read as the older form.
    Value::List items(ids.begin(), ids.end());
    share_map.insert(Value(shnum), Value::set(std::move(items)));
  }
  ValueMap server_map;
  for (const auto& [id, shares] : servermap) server_map.insert(Value(id), share_numbers(shares));

  ValueMap state;
  state.insert(Value(TIMINGS), Value(std::move(timing_map)));
  state.insert(Value(SHAREMAP), Value(std::move(share_map)));
  state.insert(Value(SERVERMAP), Value(std::move(server_map)));
  state.insert(Value(FILE_SIZE), optional_value(file_size));
  state.insert(Value(CIPHERTEXT_FETCHED), optional_value(ciphertext_fetched));
  state.insert(Value(URI), optional_value(uri));
  state.insert(Value(PREEXISTING_SHARES), optional_value(preexisting_shares));
  state.insert(Value(PUSHED_SHARES), optional_value(pushed_shares));
  state.insert(Value(URI_EXTENSION_HASH), optional_value(uri_extension_hash));
  state.insert(Value(URI_EXTENSION_DATA),
               uri_extension_data ? Value(*uri_extension_data) : Value());
  state.insert(Value(VERIFYCAPSTR), optional_value(verifycapstr));
  return rpc::make_copyable(upload_results_type_name(), Value(std::move(state)));
}

HelperUploadResults HelperUploadResults::from_value(const Value& value) {
  // `state` points either at the caller's value or into `copyable`. That local is therefore
  // declared outside the `if`: `fields` and the lookups below refer into it until the function
  // returns.
  const Value* state = &value;
  std::optional<std::pair<std::string, Value>> copyable = rpc::copyable_of(value);
  if (copyable) {
    if (copyable->first != upload_results_type_name()) {
      throw std::invalid_argument("HelperUploadResults: a copyable of another type");
    }
    state = &copyable->second;
  }
  const ValueMap& fields = map_of(*state, "(record)");
  // Yields a pointer into the record, or null when the key is absent, which is why callers test
  // for null before asking for none.
  auto find = [&](std::string_view name) { return fields.find(Value(name)); };

  HelperUploadResults out;
  if (const Value* v = find(TIMINGS); v != nullptr && !v->is_none()) {
    for (const auto& [name, seconds] : map_of(*v, TIMINGS)) {
      if (!name.is_text()) refuse(TIMINGS, "names must be text");
      double s = 0;
      if (seconds.is_float()) {
        s = seconds.as_double();
      } else if (seconds.is_integer()) {
        // Whole seconds may arrive as integers, so 2 is stored as 2.0.
        s = static_cast<double>(seconds.as_int128());
      } else {
        refuse(TIMINGS, "times must be numbers");
      }
      out.timings[name.as_text()] = s;
    }
  }
  if (const Value* v = find(SHAREMAP); v != nullptr && !v->is_none()) {
    for (const auto& [shnum, ids] : map_of(*v, SHAREMAP)) {
      // Strings are recognised before the sequence check, which would otherwise decide their fate.
      // The share number is still validated although its result is dropped, so a bad key is
      // refused in either form. The loop goes on, so the remaining entries are checked too.
      if (ids.is_bytes() || ids.is_text()) {
        share_number_of(shnum, SHAREMAP);
        out.sharemap_in_older_form = true;
        continue;
      }
      if (!ids.is_sequence()) refuse(SHAREMAP, "expected sets of server ids");
      // The entry is created before its ids are read, so a share listed with an empty set stays in
      // the map with no holders.
      std::set<Bytes>& holders = out.sharemap[share_number_of(shnum, SHAREMAP)];
      for (const Value& id : ids.items()) {
        if (!id.is_bytes()) refuse(SHAREMAP, "server ids must be bytes");
        holders.insert(id.as_bytes());
      }
    }
  }
  // One string entry discards the whole map. With share 0 given as a string and share 1 as a set,
  // the loop has stored only share 1; keeping that would pass off a partial map as the full one.
  if (out.sharemap_in_older_form) out.sharemap.clear();
  if (const Value* v = find(SERVERMAP); v != nullptr && !v->is_none()) {
    for (const auto& [id, shares] : map_of(*v, SERVERMAP)) {
      if (!id.is_bytes()) refuse(SERVERMAP, "server ids must be bytes");
      out.servermap[id.as_bytes()] = share_numbers_of(shares, SERVERMAP);
    }
  }
  out.file_size = optional_count(find(FILE_SIZE), FILE_SIZE);
  out.ciphertext_fetched = optional_count(find(CIPHERTEXT_FETCHED), CIPHERTEXT_FETCHED);
  out.uri = optional_bytes(find(URI), URI);
  out.preexisting_shares = optional_count(find(PREEXISTING_SHARES), PREEXISTING_SHARES);
  out.pushed_shares = optional_count(find(PUSHED_SHARES), PUSHED_SHARES);
  out.uri_extension_hash = optional_bytes(find(URI_EXTENSION_HASH), URI_EXTENSION_HASH);
  if (const Value* v = find(URI_EXTENSION_DATA); v != nullptr && !v->is_none()) {
    const ValueMap& ueb = map_of(*v, URI_EXTENSION_DATA);
    // This loop only checks. The map is copied whole afterwards, so the result owns its data and
    // does not depend on `value` or the local `copyable`.
    for (const auto& [key, item] : ueb) {
      if (!key.is_text() || !(item.is_integer() || item.is_bytes())) {
        refuse(URI_EXTENSION_DATA, "expected text keys with integer or bytes values");
      }
    }
    out.uri_extension_data = ueb;
  }
  out.verifycapstr = optional_bytes(find(VERIFYCAPSTR), VERIFYCAPSTR);
  return out;
}

}  // namespace merva::immutable
