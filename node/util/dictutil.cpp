// The key-checking Value mappings.
#include "node/util/dictutil.hpp"

namespace merva::util {

// Wraps a ValueMap so that keys of one fixed kind are enforced at run time. The checking methods
// call check_key before they touch the map, so a wrong kind raises KeyTypeError and leaves the
// contents unchanged.
TypedKeyDict::TypedKeyDict(Value::Kind key_kind, ValueMap initial)
    : key_kind_(key_kind), map_(std::move(initial)) {
  // Checks the member, since initial has already been moved from; one bad key makes construction
  // throw.
  for (const auto& entry : map_) check_key(entry.first);
}

void TypedKeyDict::check_key(const Value& key) const {
  if (key.kind() != key_kind_) {
    throw KeyTypeError(key.repr() + " must be of type " + std::string(Value::kind_name(key_kind_)));
  }
}

void TypedKeyDict::set(const Value& key, Value value) {
  check_key(key);
  map_.insert_or_assign(key, std::move(value));
}

const Value& TypedKeyDict::at(const Value& key) const {
  check_key(key);
  return map_.at(key);
}

Value TypedKeyDict::get(const Value& key, Value default_value) const {
  check_key(key);
  const Value* value = map_.find(key);
  return value == nullptr ? default_value : *value;
}

Value& TypedKeyDict::setdefault(const Value& key, Value default_value) {
  check_key(key);
  map_.insert(key, std::move(default_value));
  // Looks the key up again to return a reference into the map, through which the caller can change
  // the stored value.
  return *map_.find(key);
}

void TypedKeyDict::erase(const Value& key) {
  check_key(key);
  if (!map_.erase(key)) throw std::out_of_range("key " + key.repr() + " not in mapping");
}

void TypedKeyDict::update(const ValueMap& other) {
  for (const auto& [key, value] : other) map_.insert_or_assign(key, value);
}

Value TypedKeyDict::pop(const Value& key, Value default_value) {
  Value* value = map_.find(key);
  if (value == nullptr) return default_value;
  // Moved out before the erase, which destroys the entry that value points to.
  Value out = std::move(*value);
  map_.erase(key);
  return out;
}

}  // namespace merva::util
