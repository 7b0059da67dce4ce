// Reading fields of the gateway's JSON answers without trusting their
// shape: each accessor answers none when the field is missing or of another
// kind, so a command shows what it cannot read as unknown instead of
// failing on it.
//
// Callers: the status, check, deep-check, manifest and stats commands.
// Pure functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "node/util/value.hpp"

namespace merva::cli::json {

inline const Value* member(const Value* object, std::string_view name) {
  return object && object->is_map() ? object->find(Value(name)) : nullptr;
}
inline const Value* member(const Value& object, std::string_view name) {
  return member(&object, name);
}

inline std::optional<std::string> text(const Value* v) {
  if (v && v->is_text()) return v->as_text();
  return std::nullopt;
}

inline std::optional<bool> boolean(const Value* v) {
  if (v && v->is_bool()) return v->as_bool();
  return std::nullopt;
}

// A whole number that fits 64 bits.
inline std::optional<std::int64_t> integer(const Value* v) {
  if (!v || !v->is_integer()) return std::nullopt;
  auto i = v->as_int128();
  if (i < INT64_MIN || i > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(i);
}

// Any finite number.
inline std::optional<double> number(const Value* v) {
  if (!v) return std::nullopt;
  if (auto i = integer(v)) return static_cast<double>(*i);
  if (v->is_float() && std::isfinite(v->as_double())) return v->as_double();
  return std::nullopt;
}

}  // namespace merva::cli::json
