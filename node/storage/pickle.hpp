// Reading the older serialisation of crawler state files (Python's pickle
// format, protocols 0 to 5), for their one-time conversion to JSON.
//
// Only plain data is accepted: none, booleans, integers up to 64 bits,
// floats, text, bytes, tuples, lists, dicts, sets and frozensets. Any opcode
// that would name or build an object of the writing program (globals,
// reduce, build, persistent ids, extensions) is refused, so a planted file
// can at worst fail to convert. Pure function; any thread.
#pragma once

#include <stdexcept>

#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva::storage {

class PickleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value held by `data`; PickleError for anything malformed or outside
// the plain-data subset.
Value load_pickle(BytesView data);

}  // namespace merva::storage
