// Small mappings the node uses everywhere.
//
// `DictOfSets`: key -> non-empty set of values (server selection and the
// mutable-file code keep share number -> servers this way); keys keep their
// first-insertion order. `AuxValueDict`: key -> value, plus an auxiliary
// value per key that plain assignment clears (directories keep each child's
// packed entry there, so repacking reuses the entries of unchanged children).
// `BytesKeyDict` and `UnicodeKeyDict`: Value mappings that insist on byte-string,
// respectively text keys. `filter`: the entries whose value passes a test.
//
// Plain containers; no thread affinity.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "node/util/value.hpp"

namespace merva::util {

namespace detail {

// An insertion-ordered mapping: a list of entries and an index into it.
template <class K, class V, class Compare = std::less<K>>
class OrderedMap {
 public:
  using Entry = std::pair<const K, V>;
  using const_iterator = typename std::list<Entry>::const_iterator;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool contains(const K& key) const { return index_.contains(key); }

  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // The value for `key`, created by `make` (and appended) when absent.
  template <class Make>
  V& get_or_create(const K& key, Make make) {
    auto it = index_.find(key);
    if (it != index_.end()) return it->second->second;
    entries_.emplace_back(key, make());
    index_.emplace(key, std::prev(entries_.end()));
    return entries_.back().second;
  }
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  std::list<Entry> entries_;
  std::map<K, typename std::list<Entry>::iterator, Compare> index_;
};

}  // namespace detail

template <class K, class V, class KeyCompare = std::less<K>, class ValueCompare = std::less<V>>
class DictOfSets {
 public:
  using Set = std::set<V, ValueCompare>;
  using const_iterator = typename detail::OrderedMap<K, Set, KeyCompare>::const_iterator;

  // Adds `value` to the key's set, creating the set.
  void add(const K& key, const V& value) {
    map_.get_or_create(key, [] { return Set(); }).insert(value);
  }
  // Set union per key with a mapping from key to a collection of values.
  template <class Mapping>
  void update(const Mapping& other) {
    for (const auto& [key, values] : other) {
      for (const auto& value : values) add(key, value);
    }
  }
  // Removes `value` when present, and the key when its set becomes empty; an
  // absent key or value is no error.
  void discard(const K& key, const V& value) {
    Set* values = map_.find(key);
    if (values == nullptr) return;
    values->erase(value);
    if (values->empty()) map_.erase(key);
  }
  bool erase(const K& key) { return map_.erase(key); }

  bool contains(const K& key) const { return map_.contains(key); }
  // nullptr for an absent key.
  const Set* find(const K& key) const { return map_.find(key); }
  // Throws std::out_of_range for an absent key.
  const Set& at(const K& key) const {
    const Set* values = map_.find(key);
    if (values == nullptr) throw std::out_of_range("DictOfSets: no such key");
    return *values;
  }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Entries (key, set) in first-insertion order of the keys.
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

 private:
  detail::OrderedMap<K, Set, KeyCompare> map_;
};

template <class K, class V, class Aux, class Compare = std::less<K>>
class AuxValueDict {
 public:
  struct Item {
    V value;
    std::optional<Aux> auxilliary;
  };
  using const_iterator = typename detail::OrderedMap<K, Item, Compare>::const_iterator;

  // Assignment: sets the value and clears the auxiliary value.
  void set(const K& key, V value) { set_item(key, Item{std::move(value), std::nullopt}); }
  void set_with_aux(const K& key, V value, Aux auxilliary) {
    set_item(key, Item{std::move(value), std::move(auxilliary)});
  }
  // The auxiliary value (none when assigned plainly), or `default_value` for
  // an absent key.
  std::optional<Aux> get_aux(const K& key, std::optional<Aux> default_value = std::nullopt) const {
    const Item* item = map_.find(key);
    return item == nullptr ? default_value : item->auxilliary;
  }
  // Removes the value and the auxiliary value.
  bool erase(const K& key) { return map_.erase(key); }

  bool contains(const K& key) const { return map_.contains(key); }
  const V* find(const K& key) const {
    const Item* item = map_.find(key);
    return item == nullptr ? nullptr : &item->value;
  }
  // Throws std::out_of_range for an absent key.
  const V& at(const K& key) const {
    const V* value = find(key);
    if (value == nullptr) throw std::out_of_range("AuxValueDict: no such key");
    return *value;
  }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Entries (key, Item) in insertion order.
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

 private:
  void set_item(const K& key, Item item) {
    map_.get_or_create(key, [] { return Item{V(), std::nullopt}; }) = std::move(item);
  }

  detail::OrderedMap<K, Item, Compare> map_;
};

// A new mapping of the entries of `orig` whose value satisfies `pred`, in the
// order of `orig`. For any mapping with insert_or_assign (std::map, ValueMap).
template <class Pred, class Mapping>
Mapping filter(Pred pred, const Mapping& orig) {
  Mapping out;
  for (const auto& [key, value] : orig) {
    if (pred(value)) out.insert_or_assign(key, value);
  }
  return out;
}

// A key of the wrong kind for a BytesKeyDict or UnicodeKeyDict.
class KeyTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The common base of BytesKeyDict and UnicodeKeyDict: a Value mapping whose
// construction, assignment, subscript read, get, setdefault and deletion
// check the key's kind. Membership tests, update and pop do not check.
class TypedKeyDict {
 public:
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  ValueMap::const_iterator begin() const { return map_.begin(); }
  ValueMap::const_iterator end() const { return map_.end(); }
  const ValueMap& as_map() const { return map_; }

  bool contains(const Value& key) const { return map_.contains(key); }
  void set(const Value& key, Value value);
  // Throws std::out_of_range for an absent key.
  const Value& at(const Value& key) const;
  Value get(const Value& key, Value default_value = Value()) const;
  Value& setdefault(const Value& key, Value default_value = Value());
  // Throws std::out_of_range for an absent key.
  void erase(const Value& key);
  void update(const ValueMap& other);
  // The value, or `default_value` for an absent key.
  Value pop(const Value& key, Value default_value = Value());

 protected:
  TypedKeyDict(Value::Kind key_kind, ValueMap initial);

 private:
  void check_key(const Value& key) const;

  Value::Kind key_kind_;  // the only field: the required key kind
  ValueMap map_;
};

class BytesKeyDict : public TypedKeyDict {
 public:
  explicit BytesKeyDict(ValueMap initial = {})
      : TypedKeyDict(Value::Kind::bytes, std::move(initial)) {}
};

class UnicodeKeyDict : public TypedKeyDict {
 public:
  explicit UnicodeKeyDict(ValueMap initial = {})
      : TypedKeyDict(Value::Kind::text, std::move(initial)) {}
};

}  // namespace merva::util
