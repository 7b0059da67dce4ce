// YAML restricted to its safe subset, to and from Value.
//
// `safe_load` accepts mappings, sequences, text, integers, floats, booleans,
// null, binary (bytes), sets and timestamps, resolving plain scalars by the
// YAML 1.1 rules (yes/no/on/off are booleans, 0x1f and 017 integers, ~ null);
// a tag outside the standard ones is refused, so no document can ask for
// anything beyond plain data. Timestamps stay text, as Value has no time
// kind. An empty document loads as none.
//
// `safe_dump` writes block style, mappings in insertion order, and quotes
// every text that would read back as another kind, so that what it writes
// loads back as the same Value (tuples come back as lists).
//
// Used for private/introducers.yaml, the introducer caches and
// private/servers.yaml. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node/util/value.hpp"

namespace merva::util::yamlutil {

class YAMLError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Nesting limit of the loader.
inline constexpr std::size_t MAX_DEPTH = 1000;

// Throw YAMLError for text that is not UTF-8 or not YAML, more than one
// document, a tag outside the safe subset, an alias to a node not yet
// complete, nesting deeper than MAX_DEPTH, or aliases that expand beyond
// 64 MiB or 16 times the size of the text, whichever is more.
Value safe_load(std::string_view text);
Value safe_load(std::istream& stream);

// Throws YAMLError for text that is not UTF-8.
std::string safe_dump(const Value& obj);

}  // namespace merva::util::yamlutil
