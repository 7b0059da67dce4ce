// The CDDL schemas of the HTTPS storage protocol's CBOR bodies, and the
// small validator they are written in.
//
// A `Cddl` is an immutable tree of the CDDL forms the protocol uses: uint
// (optionally bounded), bstr, tstr with a size range, bool, null, choices,
// arrays with a count range, tag 258 sets, closed maps of fixed keys (text or
// byte strings; every listed key required, no other allowed) and maps of
// keys to values with a count range. `decode_and_validate` decodes received
// CBOR with the hostile-safe decoder and checks it; its CddlError message is
// the text of a 400 answer. Messages name the place and the kinds, never the
// values (bodies carry share data).
//
// Share numbers are bounded to 0..255 wherever a schema names one.
//
// Pure; the HTTPS server and client run validation on the CPU pool.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva::storage {

class CddlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Cddl {
 public:
  struct Node;
  static Cddl uint(std::uint64_t max = UINT64_MAX);
  static Cddl bstr();
  static Cddl tstr(std::uint64_t min_size, std::uint64_t max_size);
  static Cddl boolean();
  static Cddl null();
  static Cddl either(Cddl a, Cddl b);
  static Cddl array(Cddl item, std::uint64_t min_count = 0, std::uint64_t max_count = UINT64_MAX);
  // #6.258([min*max item])
  static Cddl set(Cddl item, std::uint64_t min_count, std::uint64_t max_count);
  // A closed map: exactly these keys (Values: text or bytes), each with its schema.
  static Cddl map(std::vector<std::pair<Value, Cddl>> fields);
  static Cddl map_of(Cddl key, Cddl value, std::uint64_t min_count, std::uint64_t max_count);

  // Throws CddlError naming the first place that breaks the schema.
  void validate(const Value& value) const;

  std::shared_ptr<const Node> node;
};

// Decodes exactly one CBOR value and validates it; CddlError for either fault.
Value decode_and_validate(BytesView cbor, const Cddl& schema);

// The protocol's schemas.
namespace schemas {
// uint .le 255
const Cddl& share_number();
// #6.258([0*256 share_number])
const Cddl& share_set();
const Cddl& allocate_buckets();
const Cddl& advise_corrupt_share();
const Cddl& mutable_read_test_write();
// Answers, checked by the client.
const Cddl& get_version();
const Cddl& allocate_buckets_answer();
const Cddl& immutable_write_share_chunk();
const Cddl& list_shares();
const Cddl& mutable_read_test_write_answer();
}  // namespace schemas

}  // namespace merva::storage
