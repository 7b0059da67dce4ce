// The mutable share container (a slot) and its test, read and write vectors.
//
// `MutableShareFile` reads and changes one container file: a 100-byte header
// with the magic and the write enabler, four lease slots, the data, and a
// block of extra lease slots that always sits right after the largest data
// end written so far. The storage server drives it from `slot_readv` and
// `slot_testv_and_readv_and_writev`; the lease checker reads its leases.
// Loop thread only; every call opens and closes the file it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/storage/container.hpp"
#include "node/storage/mutable_schema.hpp"

namespace merva::storage {

// One test as the wire carries it: read [offset, offset + length) as a read
// vector does and compare the bytes with `specimen` under `op` (only "eq"
// exists; the client-side form in storage_interfaces.hpp leaves it implied).
struct TestVectorElement {
  std::uint64_t offset;
  std::uint64_t length;
  Bytes op;
  Bytes specimen;
};
using TestVector = std::vector<TestVectorElement>;
// (offset, data) pairs, applied in order; (offset, length) pairs.
using merva::DataVector;
using merva::ReadVector;

// Whether `a` equals `b`; `op` must be "eq" (else std::invalid_argument).
bool testv_compare(BytesView a, BytesView op, BytesView b);
// Throws std::invalid_argument unless every operator of `testv` is "eq".
void check_test_operators(const TestVector& testv);

class MutableShareFile final : public ShareContainer {
 public:
  static constexpr std::uint64_t HEADER_SIZE = 100;
  static constexpr std::uint64_t LEASE_SIZE = 92;
  static constexpr std::uint64_t DATA_OFFSET = 468;
  static constexpr std::uint64_t DATA_LENGTH_OFFSET = 84;
  static constexpr std::uint64_t EXTRA_LEASE_OFFSET = 92;
  static constexpr std::string_view SHARETYPE = "mutable";

  // An existing file chooses its schema by its magic
  // (UnknownMutableContainerVersionError when none matches); for a file that
  // does not exist yet, `create` will use `schema`.
  explicit MutableShareFile(std::string filename,
                            const MutableSchema& schema = NEWEST_MUTABLE_SCHEMA);

  // True when some version's magic begins `header`.
  static bool is_valid_header(BytesView header);

  // Writes the 472-byte initial container; the file must not exist.
  void create(BytesView my_nodeid, BytesView write_enabler);

  std::string_view sharetype() const override { return SHARETYPE; }
  const std::string& filename() const override { return filename_; }
  const MutableSchema& schema() const { return *schema_; }

  // For each (offset, length): the data bytes there, cut at the data length.
  std::vector<Bytes> readv(const ReadVector& readv) const;
  std::uint64_t get_length() const override;
  // BadWriteEnablerError (after a log line) when `write_enabler` differs from
  // the stored one; `si_s` is the base32 storage index for that log line.
  void check_write_enabler(BytesView write_enabler, std::string_view si_s) const;
  // True when every test holds; stops at the first that fails.
  bool check_testv(const TestVector& testv) const;
  // Applies each pair in order, then cuts the data to `new_length` when that
  // is smaller. DataTooLargeError for growth past MAX_MUTABLE_SHARE_SIZE
  // (earlier pairs stay written).
  void writev(const DataVector& datav, std::optional<std::uint64_t> new_length);

  std::vector<LeasePtr> get_leases() const override;
  void add_lease(std::optional<std::uint64_t> available_space, const ILeaseInfo& lease);
  void renew_lease(BytesView renew_secret, double new_expire_time,
                   bool allow_backdate = false) override;
  void add_or_renew_lease(std::optional<std::uint64_t> available_space,
                          const LeaseInfo& lease) override;
  std::uint64_t cancel_lease(const CancelSecret& cancel_secret) override;
  void unlink() override;

  // Header accessors for the debug commands.
  std::pair<Bytes, Bytes> read_write_enabler_and_nodeid() const;
  std::uint64_t read_data_length() const;
  std::uint64_t read_extra_lease_offset() const;
  std::uint32_t read_num_extra_leases() const;
  // (slot number, lease) of the non-empty slots, in slot order.
  std::vector<std::pair<std::uint64_t, LeasePtr>> enumerate_leases() const;

 private:
  std::string filename_;
  const MutableSchema* schema_;
};

// A share that does not exist: every test compares the empty string.
class EmptyShare {
 public:
  bool check_testv(const TestVector& testv) const;
};

// Creates a new container (newest schema) and answers it opened afresh.
MutableShareFile create_mutable_sharefile(const std::string& filename, BytesView my_nodeid,
                                          BytesView write_enabler);

}  // namespace merva::storage
