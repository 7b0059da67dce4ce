// The "crs" erasure codec: matrix setup, the ISA-L fast path, the reference
// path, and the codec objects. See codec.hpp for the code and its contract.
#include "node/core/codec.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "node/util/assertutil.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/mathutil.hpp"

namespace merva {
namespace crs {
namespace {

// log/exp tables of GF(2^8) with polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11d) and
// generator 2. exp is doubled in length so that exp[log a + log b] needs no modulo.
struct GfTables {
  // Two logarithms are at most 254 each, so a product looks up index 508 at most, and an inverse
  // looks up 255 at most; both fall inside the 510 entries.
  std::array<std::uint8_t, 510> exp{};
  // Entry 0 stays 0 but means nothing, since zero has no logarithm. gf_mul and gf_inv therefore
  // test for zero before they look here.
  std::array<std::uint8_t, 256> log{};
  constexpr GfTables() {
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      // Brings x back into 8 bits by subtracting the polynomial, which is XOR in this field: 128
      // doubles to 0x100, and 0x100 ^ 0x11d gives 0x1d, so exp[8] is 29.
      if (x & 0x100) x ^= 0x11d;
    }
  }
};
constexpr GfTables GF;

// Largest length handed to one ISA-L call (its lengths are int).
constexpr std::uint64_t MAX_CHUNK = std::uint64_t{1} << 30;

std::string code_name(unsigned k, unsigned n) {
  return "crs " + std::to_string(k) + "-of-" + std::to_string(n);
}

// A lower bound only: a larger buffer is accepted and its tail goes unused. require_count, by
// contrast, wants an exact match.
void require_size(std::uint64_t have, std::uint64_t need, unsigned k, unsigned n,
                  const char* what) {
  if (have < need) {
    throw util::PreconditionError(code_name(k, n) + ": " + what + " holds " + std::to_string(have) +
                                  " bytes, needs " + std::to_string(need));
  }
}

void require_count(std::size_t have, std::size_t need, unsigned k, unsigned n, const char* what) {
  if (have != need) {
    throw util::PreconditionError(code_name(k, n) + ": " + std::to_string(have) + " " + what +
                                  ", expected " + std::to_string(need));
  }
}

// Fills the k x k matrix of the generator rows of `ids`.
void received_rows(unsigned k, std::span<const std::uint8_t> matrix, std::span<const unsigned> ids,
                   std::uint8_t* rows) {
  // Row i of the result belongs to the i-th received block, not to share i, so the matrix keeps
  // the order in which the caller lists its blocks. With k=3 and ids {4, 0, 7}, the first row is
  // copied from byte 12 of the matrix.
  for (unsigned i = 0; i < k; ++i) {
    std::memcpy(rows + std::size_t{i} * k, matrix.data() + std::size_t{ids[i]} * k, k);
  }
}

// Runs ec_encode_data over a block of any length, in chunks ISA-L can take.
void isal_dot_products(std::uint64_t len, unsigned k, unsigned rows, const std::uint8_t* tables,
                       const std::uint8_t* const* sources, std::uint8_t* const* dests) {
  // Only the first k and the first `rows` entries are filled and read. The callers' parameter
  // checks keep both counts within MAX_SHARES.
  std::array<std::uint8_t*, MAX_SHARES> src;
  std::array<std::uint8_t*, MAX_SHARES> dst;
  for (std::uint64_t offset = 0; offset < len; offset += MAX_CHUNK) {
    // Each output byte depends only on the input bytes at the same position, so cutting the block
    // changes nothing in the result. A block of 2.5 GiB becomes calls of 1, 1 and 0.5 GiB, all
    // with the same tables, because those depend on the coefficients alone.
    const std::uint64_t chunk = std::min(MAX_CHUNK, len - offset);
    // ISA-L reads through non-const pointers but writes only the destinations.
    for (unsigned j = 0; j < k; ++j) src[j] = const_cast<std::uint8_t*>(sources[j]) + offset;
    for (unsigned r = 0; r < rows; ++r) dst[r] = dests[r] + offset;
    ec_encode_data(static_cast<int>(chunk), static_cast<int>(k), static_cast<int>(rows),
                   const_cast<std::uint8_t*>(tables), src.data(), dst.data());
  }
}

}  // namespace

// Demands exactly k distinct ids below N. A repeated id would put two equal rows in the matrix to
// be inverted and make it singular. N must already have passed check_params, because `seen` has
// room for MAX_SHARES ids only.
void check_decode_ids(unsigned k, unsigned n, std::span<const unsigned> ids) {
  require_count(ids.size(), k, k, n, "share ids");
  std::array<bool, MAX_SHARES> seen{};
  for (unsigned id : ids) {
    // Has to come before the lookup in `seen`, which the id indexes directly.
    if (id >= n) {
      throw util::PreconditionError(code_name(k, n) + ": share id " + std::to_string(id) +
                                    " is not below N=" + std::to_string(n));
    }
    if (seen[id]) {
      throw util::PreconditionError(code_name(k, n) + ": share id " + std::to_string(id) +
                                    " given twice");
    }
    seen[id] = true;
  }
}

// Besides bounding the fixed arrays used here, k <= N keeps the unsigned difference n - k from
// wrapping around, and k >= 1 keeps the block size division from dividing by zero.
void check_params(unsigned k, unsigned n) {
  if (k < 1 || n < 1 || k > n || n > MAX_SHARES) {
    throw util::PreconditionError("crs: need 1 <= k <= N <= 256, got k=" + std::to_string(k) +
                                  ", N=" + std::to_string(n));
  }
}

namespace {
// The checks shared by both decoders, before any byte is touched.
void check_decode_call(unsigned k, unsigned n, std::span<const std::uint8_t> matrix,
                       std::span<const unsigned> ids, std::size_t blocks, std::size_t outputs,
                       std::uint64_t workspace) {
  // Goes first, since the sizes computed below and the id check rely on k and N being in range.
  check_params(k, n);
  require_size(matrix.size(), matrix_size(k, n), k, n, "matrix");
  require_size(workspace, decode_workspace_size(k), k, n, "workspace");
  check_decode_ids(k, n, ids);
  require_count(blocks, k, k, n, "blocks");
  require_count(outputs, k, k, n, "output blocks");
}
}  // namespace

// Builds a systematic code: the top k rows end up as the identity, so shares 0 to k-1 are the
// input blocks themselves. For k=2, N=3 the rows of V are (1,0), (1,1), (1,2); adding column 1 to
// column 0 gives (1,0), (0,1), (3,2), so share 2 is 3 * block 0 + 2 * block 1 in field arithmetic.
void generator_matrix(unsigned k, unsigned n, std::span<std::uint8_t> matrix) {
  check_params(k, n);
  require_size(matrix.size(), matrix_size(k, n), k, n, "matrix");
  auto at = [&](unsigned r, unsigned c) -> std::uint8_t& { return matrix[std::size_t{r} * k + c]; };
  // V: the powers of the points 0, 1, 2, 2^2, ...; 0^0 is 1.
  for (unsigned c = 0; c < k; ++c) at(0, c) = c == 0 ? 1 : 0;
  // Row r holds the powers of 2^(r-1). For r up to 255 these points are distinct and nonzero, and
  // with the point 0 of the first row they use up the 256 elements of the field, so N cannot go
  // higher. Distinct points are what makes any k rows invertible.
  for (unsigned r = 1; r < n; ++r) {
    for (unsigned c = 0; c < k; ++c) at(r, c) = GF.exp[((r - 1) * c) % 255];
  }
  // Right-multiply by Vtop^-1 through column operations that turn the top square
  // into the identity: the same operations turn the rows below into V * Vtop^-1.
  for (unsigned p = 0; p < k; ++p) {
    // Looks only at column p and those to its right; the columns before it already hold their unit
    // vectors in the top rows and must keep them.
    unsigned pivot = p;
    while (pivot < k && at(p, pivot) == 0) ++pivot;
    if (pivot == k) throw std::logic_error(code_name(k, n) + ": singular Vandermonde matrix");
    if (pivot != p) {
      // Swaps over all N rows, not just the top square, so that the check rows undergo the same
      // operation.
      for (unsigned r = 0; r < n; ++r) std::swap(at(r, p), at(r, pivot));
    }
    // Taken before the loop, which overwrites at(p, p) with 1 when it reaches row p.
    const std::uint8_t scale = ref::gf_inv(at(p, p));
    for (unsigned r = 0; r < n; ++r) at(r, p) = ref::gf_mul(at(r, p), scale);
    for (unsigned c = 0; c < k; ++c) {
      // Copied by value, because the loop below clears this very cell at r == p: at(p, p) is 1 by
      // now, so the cell becomes factor ^ factor = 0.
      const std::uint8_t factor = at(p, c);
      if (c == p || factor == 0) continue;
      for (unsigned r = 0; r < n; ++r) at(r, c) ^= ref::gf_mul(factor, at(r, p));
    }
  }
}

// Expands only the rows of the check shares, k to N-1, in id order. The identity rows above them
// need no tables, since encode copies those blocks.
void encode_tables(unsigned k, unsigned n, std::span<const std::uint8_t> matrix,
                   std::span<std::uint8_t> tables) {
  check_params(k, n);
  require_size(matrix.size(), matrix_size(k, n), k, n, "matrix");
  require_size(tables.size(), tables_size(k, n - k), k, n, "tables");
  // With no check shares there is nothing to expand, and ISA-L is not called for zero rows.
  if (n == k) return;
  // The offset skips the k identity rows, so the first table belongs to share k.
  ec_init_tables(static_cast<int>(k), static_cast<int>(n - k),
                 const_cast<std::uint8_t*>(matrix.data() + matrix_size(k, k)), tables.data());
}

// Produces the requested shares in the order of `ids`: ids below k are copied from the inputs, the
// others are computed from all k inputs. Ids may repeat, and each occurrence fills its own output.
// An output may be the input block it would copy, but must not overlap any other input, since the
// inputs are read again after the copying.
void encode(unsigned k, unsigned n, std::span<const std::uint8_t> tables,
            std::span<const std::uint8_t* const> inputs, std::uint64_t block_size,
            std::span<const unsigned> ids, std::span<std::uint8_t* const> outputs) {
  check_params(k, n);
  require_size(tables.size(), tables_size(k, n - k), k, n, "tables");
  require_count(inputs.size(), k, k, n, "input blocks");
  require_count(outputs.size(), ids.size(), k, n, "output blocks");
  // Bounds the number of entries written to `checks`, which holds MAX_SHARES; repeated ids count
  // too.
  if (ids.size() > n) {
    throw util::PreconditionError(code_name(k, n) + ": " + std::to_string(ids.size()) +
                                  " share ids, more than N");
  }
  // Check blocks sorted by id, so that each run of consecutive ids is one ISA-L
  // call, which reads the inputs once for several outputs.
  std::array<std::pair<unsigned, std::uint8_t*>, MAX_SHARES> checks;
  std::size_t num_checks = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= n) {
      throw util::PreconditionError(code_name(k, n) + ": share id " + std::to_string(ids[i]) +
                                    " is not below N=" + std::to_string(n));
    }
    if (ids[i] < k) {
      // memcpy must not be given overlapping buffers, so an output that already is the input block
      // is left alone. Empty blocks may come with null pointers, which memcpy does not accept
      // either.
      if (outputs[i] != inputs[ids[i]] && block_size > 0) {
        std::memcpy(outputs[i], inputs[ids[i]], block_size);
      }
    } else {
      checks[num_checks++] = {ids[i], outputs[i]};
    }
  }
  if (block_size == 0) return;
  // For k=3 and ids {7, 3, 4} the order becomes 3, 4, 7, which makes two runs, {3, 4} and {7}.
  // Each output pointer travels with its id, so the caller's order is kept.
  std::sort(checks.begin(), checks.begin() + num_checks,
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::array<std::uint8_t*, MAX_SHARES> dests;
  for (std::size_t start = 0; start < num_checks;) {
    // A repeated id ends the run, as it is not one more than its predecessor: 4, 4, 5 splits into
    // {4} and {4, 5}, and share 4 is computed once for each output.
    std::size_t end = start + 1;
    while (end < num_checks && checks[end].first == checks[end - 1].first + 1) ++end;
    for (std::size_t i = start; i < end; ++i) dests[i - start] = checks[i].second;
    // The tables start at share k, so a run starting at share 7 with k=3 skips the tables of 4
    // rows.
    isal_dot_products(block_size, k, static_cast<unsigned>(end - start),
                      tables.data() + tables_size(k, checks[start].first - k), inputs.data(),
                      dests.data());
    start = end;
  }
}

// Recovers the k input blocks into `outputs`, indexed by input number, from any k distinct shares.
// With k=3 and ids {0, 4, 2}, blocks 0 and 2 are copied and only block 1 is computed. An output
// may share its buffer with the received block of the same number but with no other one, because
// all received blocks are read again for the missing ones.
void decode(unsigned k, unsigned n, std::span<const std::uint8_t> matrix,
            std::span<const unsigned> ids, std::span<const std::uint8_t* const> blocks,
            std::uint64_t block_size, std::span<std::uint8_t* const> outputs,
            std::span<std::uint8_t> workspace) {
  check_decode_call(k, n, matrix, ids, blocks.size(), outputs.size(), workspace.size());

  // Received input blocks are copied; the missing ones are rows of M^-1 applied
  // to all received blocks, where M is the matrix of the received rows.
  std::array<bool, MAX_SHARES> present{};
  // Here j is the position among the received blocks, while ids[j] is the number of the input
  // block; the two differ whenever shares arrive out of order.
  for (unsigned j = 0; j < k; ++j) {
    if (ids[j] >= k) continue;
    present[ids[j]] = true;
    if (outputs[ids[j]] != blocks[j] && block_size > 0) {
      std::memcpy(outputs[ids[j]], blocks[j], block_size);
    }
  }
  std::array<std::uint8_t*, MAX_SHARES> missing;
  unsigned num_missing = 0;
  // Collects the missing outputs in ascending order. The table loop below walks the same way, so
  // the m-th table matches missing[m].
  for (unsigned i = 0; i < k; ++i) {
    if (!present[i]) missing[num_missing++] = outputs[i];
  }
  // When all input blocks were received, the copies above are the whole answer and no matrix is
  // inverted.
  if (num_missing == 0 || block_size == 0) return;

  // The workspace holds, one after the other, the received rows, their inverse and the tables of
  // the missing rows. Its size was checked on entry, and nothing in it needs to survive the call.
  std::uint8_t* rows = workspace.data();
  std::uint8_t* inverse = rows + matrix_size(k, k);
  std::uint8_t* tables = inverse + matrix_size(k, k);
  received_rows(k, matrix, ids, rows);
  // ISA-L destroys the input matrix while inverting it, which is why it gets the copy in the
  // workspace and not the shared generator matrix.
  if (gf_invert_matrix(rows, inverse, static_cast<int>(k)) != 0) {
    // Cannot happen for distinct ids below n; refuse rather than write garbage.
    throw std::logic_error(code_name(k, n) + ": rows of the received shares are singular");
  }
  // Row i of the inverse gives input block i as a combination of the received blocks. Only the
  // rows of missing blocks are expanded, packed without gaps so that one call can compute them
  // all.
  for (unsigned i = 0, m = 0; i < k; ++i) {
    if (present[i]) continue;
    ec_init_tables(static_cast<int>(k), 1, inverse + std::size_t{i} * k,
                   tables + tables_size(k, m++));
  }
  isal_dot_products(block_size, k, num_missing, tables, blocks.data(), missing.data());
}

namespace ref {

// Multiplies by adding logarithms: 128 * 2 has logarithms 7 and 1, and exp[8] is 29. Zero is
// handled apart because it has no logarithm.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return GF.exp[GF.log[a] + GF.log[b]];
}

// The logarithms of a number and its inverse add up to 255, which is equivalent to 0. For a=1 the
// index is 255, in the repeated part of the table, and yields 1; for a=2 it is 254.
std::uint8_t gf_inv(std::uint8_t a) {
  if (a == 0) throw util::PreconditionError("crs: zero has no inverse");
  return GF.exp[255 - GF.log[a]];
}

// Inverts in place: on success `m` has become the identity and `out` holds the inverse. On false
// the matrix is singular and both buffers are left half reduced, so the caller must not use them.
bool invert_matrix(std::span<std::uint8_t> m, unsigned size, std::span<std::uint8_t> out) {
  const std::size_t s = size;
  if (m.size() < s * s || out.size() < s * s) {
    throw util::PreconditionError("crs: matrix buffers smaller than " + std::to_string(s * s));
  }
  for (std::size_t r = 0; r < s; ++r) {
    for (std::size_t c = 0; c < s; ++c) out[r * s + c] = r == c ? 1 : 0;
  }
  // Gauss-Jordan elimination on rows, mirrored into `out`.
  for (std::size_t p = 0; p < s; ++p) {
    // Searches from row p downwards only, as the rows above are already the pivots of earlier
    // columns.
    std::size_t pivot = p;
    while (pivot < s && m[pivot * s + p] == 0) ++pivot;
    if (pivot == s) return false;
    if (pivot != p) {
      // Both matrices get the same swap, or `out` would no longer record the operations done on
      // `m`. The two rows differ here, as swap_ranges requires ranges that do not overlap.
      std::swap_ranges(m.begin() + p * s, m.begin() + (p + 1) * s, m.begin() + pivot * s);
      std::swap_ranges(out.begin() + p * s, out.begin() + (p + 1) * s, out.begin() + pivot * s);
    }
    // Read before the loop, which turns this pivot into 1 and would otherwise change the scale for
    // the remaining columns.
    const std::uint8_t scale = gf_inv(m[p * s + p]);
    for (std::size_t c = 0; c < s; ++c) {
      m[p * s + c] = gf_mul(m[p * s + c], scale);
      out[p * s + c] = gf_mul(out[p * s + c], scale);
    }
    for (std::size_t r = 0; r < s; ++r) {
      // Kept in a copy because the loop clears this cell when c reaches p, while the columns after
      // it still need the old value.
      const std::uint8_t factor = m[r * s + p];
      if (r == p || factor == 0) continue;
      for (std::size_t c = 0; c < s; ++c) {
        m[r * s + c] ^= gf_mul(factor, m[p * s + c]);
        out[r * s + c] ^= gf_mul(factor, out[p * s + c]);
      }
    }
  }
  return true;
}

namespace {
// dest = sum over j of coefficients[j] * sources[j], byte by byte.
void dot_product(unsigned k, const std::uint8_t* coefficients, const std::uint8_t* const* sources,
                 std::uint64_t len, std::uint8_t* dest) {
  // Addition in this field is XOR, so the sum starts at 0 and cannot overflow.
  for (std::uint64_t b = 0; b < len; ++b) {
    std::uint8_t acc = 0;
    for (unsigned j = 0; j < k; ++j) acc ^= gf_mul(coefficients[j], sources[j][b]);
    dest[b] = acc;
  }
}
}  // namespace

// Takes the generator matrix itself where the fast path takes expanded tables. Shares below k go
// through the same arithmetic as the rest: their identity rows reproduce the input block without a
// separate copy.
void encode(unsigned k, unsigned n, std::span<const std::uint8_t> matrix,
            std::span<const std::uint8_t* const> inputs, std::uint64_t block_size,
            std::span<const unsigned> ids, std::span<std::uint8_t* const> outputs) {
  check_params(k, n);
  require_size(matrix.size(), matrix_size(k, n), k, n, "matrix");
  require_count(inputs.size(), k, k, n, "input blocks");
  require_count(outputs.size(), ids.size(), k, n, "output blocks");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= n) throw util::PreconditionError(code_name(k, n) + ": share id out of range");
    dot_product(k, matrix.data() + std::size_t{ids[i]} * k, inputs.data(), block_size, outputs[i]);
  }
}

void decode(unsigned k, unsigned n, std::span<const std::uint8_t> matrix,
            std::span<const unsigned> ids, std::span<const std::uint8_t* const> blocks,
            std::uint64_t block_size, std::span<std::uint8_t* const> outputs,
            std::span<std::uint8_t> workspace) {
  check_decode_call(k, n, matrix, ids, blocks.size(), outputs.size(), workspace.size());
  // Only the two squares at the start of the workspace are used here; the size check is the one
  // shared with the fast path, which needs room for tables as well.
  const std::size_t square = matrix_size(k, k);
  auto rows = workspace.subspan(0, square);
  auto inverse = workspace.subspan(square, square);
  received_rows(k, matrix, ids, rows.data());
  if (!invert_matrix(rows, k, inverse)) {
    throw std::logic_error(code_name(k, n) + ": rows of the received shares are singular");
  }
  // Computes all k blocks, including those received. For a received input block the row of the
  // inverse has a single 1, at that block's position, so the block comes out unchanged.
  for (unsigned i = 0; i < k; ++i) {
    dot_product(k, inverse.data() + std::size_t{i} * k, blocks.data(), block_size, outputs[i]);
  }
}

}  // namespace ref
}  // namespace crs

// ---------------------------------------------------------------------------
// Codec objects.

CodecParams parse_params(std::string_view serialized) {
  // Reads data_size, k and N from left to right: "1048578-3-10" gives 1048578, 3 and 10. Whether k
  // and N fit together is not checked here but in set_params, through check_params.
  std::uint64_t values[3];
  std::string_view rest = serialized;
  for (int i = 0; i < 3; ++i) {
    const auto dash = rest.find('-');
    const std::string_view piece = rest.substr(0, dash);
    const char* end = piece.data() + piece.size();
    auto [ptr, ec] = std::from_chars(piece.data(), end, values[i]);
    // A piece must be used up to its end, so "3x" is refused, as are an empty piece ("12--3") and
    // a number too large for 64 bits.
    if (piece.empty() || ec != std::errc() || ptr != end) {
      throw std::invalid_argument("codec parameters '" + std::string(serialized) + "': piece " +
                                  std::to_string(i + 1) + " is not a decimal number");
    }
    if (dash == std::string_view::npos) {
      if (i < 2) {
        throw std::invalid_argument("codec parameters '" + std::string(serialized) +
                                    "': need data_size-k-N");
      }
      rest = {};
    } else {
      rest.remove_prefix(dash + 1);
    }
  }
  // Must precede the narrowing below: with a 32-bit unsigned, 4294967299 would otherwise turn into
  // 3.
  if (values[1] > UINT_MAX || values[2] > UINT_MAX) {
    throw std::invalid_argument("codec parameters '" + std::string(serialized) +
                                "': share counts out of range");
  }
  return {values[0], static_cast<unsigned>(values[1]), static_cast<unsigned>(values[2])};
}

namespace {

using util::div_ceil;

std::string codec_label(const char* cls, const CodecParams& p) {
  return std::string(cls) + "(" + std::to_string(p.data_size) + "-" +
         std::to_string(p.required_shares) + "-" + std::to_string(p.max_shares) + ")";
}

// The core functions receive bare pointers with one common length, so a shorter block would be
// read past its end. Padding the last block is therefore up to the caller.
void check_block_lengths(const std::vector<Bytes>& blocks, std::uint64_t block_size,
                         const std::string& label) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].size() != block_size) {
      throw util::PreconditionError(label + ": block " + std::to_string(i) + " is " +
                                    std::to_string(blocks[i].size()) + " bytes, block size is " +
                                    std::to_string(block_size));
    }
  }
}

}  // namespace

namespace crs {
// Everything derived from one set_params call. It is not changed once make_setup returns it, so
// several encode or decode jobs on pool threads can read the same one without locking.
struct Setup {
  CodecParams params;
  std::uint64_t block_size = 0;
  std::string label;  // "CRSEncoder(1048578-3-10)", for messages
  Bytes matrix;       // matrix_size(k, N)
  Bytes tables;       // tables_size(k, N - k), encoders only
};
}  // namespace crs

namespace {

std::shared_ptr<const crs::Setup> make_setup(const char* cls, CodecParams p, bool with_tables) {
  const unsigned k = p.required_shares;
  const unsigned n = p.max_shares;
  // Has to run before the division by k and before n - k is computed.
  crs::check_params(k, n);
  auto s = std::make_shared<crs::Setup>();
  s->params = p;
  // Rounds up, so k blocks hold at least data_size bytes: 10 bytes with k=3 give blocks of 4, two
  // bytes more than the data.
  s->block_size = div_ceil(p.data_size, k);
  s->label = codec_label(cls, p);
  s->matrix.resize(crs::matrix_size(k, n));
  crs::generator_matrix(k, n, s->matrix);
  // A decoder goes without these tables because its coefficients come from an inverse that depends
  // on which shares arrive; decode builds its own on each call.
  if (with_tables) {
    s->tables.resize(crs::tables_size(k, n - k));
    crs::encode_tables(k, n, s->matrix, s->tables);
  }
  return s;
}

// The reference is good only while some shared_ptr to the setup exists. The asynchronous methods
// therefore copy the pointer as well.
const crs::Setup& need_setup(const std::shared_ptr<const crs::Setup>& setup, const char* cls) {
  if (!setup) throw util::PreconditionError(std::string(cls) + ": set_params was not called");
  return *setup;
}

}  // namespace

void CRSEncoder::set_params(std::uint64_t data_size, unsigned required_shares,
                            unsigned max_shares) {
  // The new setup is complete before it is assigned: if the parameters are refused, the exception
  // leaves the former state in place. Jobs already started hold their own pointer to the former
  // setup and finish with it.
  state_ = make_setup("CRSEncoder", {data_size, required_shares, max_shares}, true);
}

const crs::Setup& CRSEncoder::state() const { return need_setup(state_, "CRSEncoder"); }

CodecParams CRSEncoder::get_params() const { return state().params; }
Bytes CRSEncoder::get_encoder_type() const { return to_bytes(ENCODER_TYPE); }
std::uint64_t CRSEncoder::get_block_size() const { return state().block_size; }

// Writes the three numbers in the order parse_params reads them.
Bytes CRSEncoder::get_serialized_params() const {
  const CodecParams& p = state().params;
  return to_bytes(std::to_string(p.data_size) + "-" + std::to_string(p.required_shares) + "-" +
                  std::to_string(p.max_shares));
}

namespace {

// The ids an encode call asks for, after checking the call (before any work).
std::vector<unsigned> checked_encode_ids(const crs::Setup& s, const std::vector<Bytes>& inshares,
                                         std::optional<std::vector<unsigned>> desired_share_ids) {
  const unsigned k = s.params.required_shares;
  const unsigned n = s.params.max_shares;
  if (inshares.size() != k) {
    throw util::PreconditionError(s.label + ": encode takes " + std::to_string(k) +
                                  " input blocks, got " + std::to_string(inshares.size()));
  }
  check_block_lengths(inshares, s.block_size, s.label);
  std::vector<unsigned> ids;
  // No list means all N shares in order, while an empty list is taken literally and yields no
  // blocks. Ids may repeat, as long as the list is no longer than N.
  if (desired_share_ids) {
    ids = std::move(*desired_share_ids);
  } else {
    ids.resize(n);
    for (unsigned i = 0; i < n; ++i) ids[i] = i;
  }
  if (ids.size() > n) {
    throw util::PreconditionError(s.label + ": " + std::to_string(ids.size()) +
                                  " share ids asked for, more than N");
  }
  for (unsigned id : ids) {
    if (id >= n) {
      throw util::PreconditionError(s.label + ": share id " + std::to_string(id) +
                                    " is not below N");
    }
  }
  return ids;
}

// REQUIRES: the ids come from checked_encode_ids for these inputs.
EncodedBlocks run_encode(const crs::Setup& s, std::vector<Bytes> inshares,
                         std::vector<unsigned> ids) {
  const unsigned k = s.params.required_shares;
  const unsigned n = s.params.max_shares;
  EncodedBlocks out;
  out.share_ids = std::move(ids);
  // Check blocks first, while the inputs are still in place; then the input
  // blocks move (or, when one is asked for twice, copy) into their places.
  std::vector<unsigned> check_ids;
  std::vector<std::uint8_t*> check_outputs;
  // Entries for ids below k stay empty until the last loop fills them; only check blocks get their
  // memory before the encoding.
  out.blocks.resize(out.share_ids.size());
  for (std::size_t i = 0; i < out.share_ids.size(); ++i) {
    if (out.share_ids[i] < k) continue;
    out.blocks[i].resize(s.block_size);
    check_ids.push_back(out.share_ids[i]);
    check_outputs.push_back(out.blocks[i].data());
  }
  std::vector<const std::uint8_t*> inputs(k);
  for (unsigned j = 0; j < k; ++j) inputs[j] = inshares[j].data();
  // The ids passed on are all k or higher, so this call copies nothing and computes check blocks
  // only.
  crs::encode(k, n, s.tables, inputs, s.block_size, check_ids, check_outputs);
  // Finds the last position that asks for each input block; share_ids.size() stands for a block
  // not asked for. With k=3 and ids {0, 5, 0}, last_use[0] is 2, so position 0 receives a copy and
  // position 2 takes the buffer itself. Moving any earlier would leave the later copy empty.
  std::vector<std::size_t> last_use(k, out.share_ids.size());
  for (std::size_t i = 0; i < out.share_ids.size(); ++i) {
    if (out.share_ids[i] < k) last_use[out.share_ids[i]] = i;
  }
  for (std::size_t i = 0; i < out.share_ids.size(); ++i) {
    const unsigned id = out.share_ids[i];
    if (id >= k) continue;
    if (last_use[id] == i) {
      out.blocks[i] = std::move(inshares[id]);
    } else {
      out.blocks[i] = inshares[id];
    }
  }
  return out;
}

// Runs on the calling thread, so a bad call fails before any job is queued.
void check_decode_args(const crs::Setup& s, const std::vector<Bytes>& blocks,
                       const std::vector<unsigned>& share_ids) {
  const unsigned k = s.params.required_shares;
  if (blocks.size() != share_ids.size()) {
    throw util::PreconditionError(s.label + ": " + std::to_string(blocks.size()) + " blocks but " +
                                  std::to_string(share_ids.size()) + " share ids");
  }
  if (blocks.size() != k) {
    throw util::PreconditionError(s.label + ": decode needs " + std::to_string(k) +
                                  " blocks, got " + std::to_string(blocks.size()));
  }
  check_block_lengths(blocks, s.block_size, s.label);
  crs::check_decode_ids(k, s.params.max_shares, share_ids);
}

// REQUIRES: check_decode_args passed for these arguments.
std::vector<Bytes> run_decode(const crs::Setup& s, std::vector<Bytes> blocks,
                              const std::vector<unsigned>& share_ids) {
  const unsigned k = s.params.required_shares;
  std::vector<Bytes> out(k);
  std::vector<const std::uint8_t*> sources(k);
  std::vector<std::uint8_t*> outputs(k);
  // The addresses are noted before the moves below, after which blocks[j].data() no longer leads
  // to the data. `blocks` must also outlive the decode call, since it still owns the check blocks.
  for (unsigned j = 0; j < k; ++j) sources[j] = blocks[j].data();
  // Received input blocks move to the output (a vector's move keeps its
  // buffer), so the core sees the output pointer equal to the block and writes
  // nothing for them.
  for (unsigned j = 0; j < k; ++j) {
    if (share_ids[j] < k) out[share_ids[j]] = std::move(blocks[j]);
  }
  for (unsigned i = 0; i < k; ++i) {
    // Only missing blocks are still empty and need memory. With k=3 and share ids {4, 0, 2},
    // out[0] and out[2] already hold received blocks and out[1] is allocated here.
    if (out[i].size() != s.block_size) out[i].resize(s.block_size);
    outputs[i] = out[i].data();
  }
  // Allocated for each call, so decodes running at the same time on one setup share no scratch
  // memory.
  Bytes workspace(crs::decode_workspace_size(k));
  crs::decode(k, s.params.max_shares, s.matrix, share_ids, sources, s.block_size, outputs,
              workspace);
  return out;
}

}  // namespace

// Does the work on the calling thread and throws on a bad call, whereas encode runs on the pool
// and reports the same errors through its Deferred.
EncodedBlocks CRSEncoder::encode_blocks(
    std::vector<Bytes> inshares, std::optional<std::vector<unsigned>> desired_share_ids) const {
  const crs::Setup& s = state();
  auto ids = checked_encode_ids(s, inshares, std::move(desired_share_ids));
  return run_encode(s, std::move(inshares), std::move(ids));
}

Deferred<EncodedBlocks> CRSEncoder::encode_proposal(BytesView,
                                                    std::optional<std::vector<unsigned>>) {
  // The failure arrives through the Deferred and is not thrown at the caller; both arguments are
  // ignored.
  return fail<EncodedBlocks>(std::logic_error("encode_proposal is not implemented"));
}

Deferred<EncodedBlocks> CRSEncoder::encode(std::vector<Bytes> inshares,
                                           std::optional<std::vector<unsigned>> desired_share_ids) {
  std::shared_ptr<const crs::Setup> setup;
  std::vector<unsigned> ids;
  try {
    // Called for its check alone, inside the try so that a missing set_params also becomes a
    // failed Deferred.
    need_setup(state_, "CRSEncoder");
    // Sharing ownership lets the job outlast this encoder and keeps it unaffected by a later
    // set_params.
    setup = state_;
    ids = checked_encode_ids(*setup, inshares, std::move(desired_share_ids));
  } catch (...) {
    return fail<EncodedBlocks>(std::current_exception());
  }
  // The pool thread works only on what it is given: the setup it shares
  // (immutable) and the moved-in blocks and ids.
  return util::defer_to_thread(
      [setup](std::vector<Bytes> in, std::vector<unsigned> wanted) {
        return run_encode(*setup, std::move(in), std::move(wanted));
      },
      std::move(inshares), std::move(ids));
}

void CRSDecoder::set_params(std::uint64_t data_size, unsigned required_shares,
                            unsigned max_shares) {
  state_ = make_setup("CRSDecoder", {data_size, required_shares, max_shares}, false);
}

const crs::Setup& CRSDecoder::state() const { return need_setup(state_, "CRSDecoder"); }

CodecParams CRSDecoder::get_params() const { return state().params; }
unsigned CRSDecoder::get_needed_shares() const { return state().params.required_shares; }
std::uint64_t CRSDecoder::get_block_size() const { return state().block_size; }

std::vector<Bytes> CRSDecoder::decode_blocks(std::vector<Bytes> blocks,
                                             const std::vector<unsigned>& share_ids) const {
  const crs::Setup& s = state();
  check_decode_args(s, blocks, share_ids);
  return run_decode(s, std::move(blocks), share_ids);
}

// Follows the same pattern as CRSEncoder::encode: check here, turn any exception into a failed
// Deferred, then hand the shared setup and the moved blocks to a pool thread.
Deferred<std::vector<Bytes>> CRSDecoder::decode(std::vector<Bytes> some_shares,
                                                std::vector<unsigned> their_shareids) {
  std::shared_ptr<const crs::Setup> setup;
  try {
    need_setup(state_, "CRSDecoder");
    setup = state_;
    check_decode_args(*setup, some_shares, their_shareids);
  } catch (...) {
    return fail<std::vector<Bytes>>(std::current_exception());
  }
  return util::defer_to_thread(
      [setup](std::vector<Bytes> blocks, std::vector<unsigned> ids) {
        return run_decode(*setup, std::move(blocks), ids);
      },
      std::move(some_shares), std::move(their_shareids));
}

}  // namespace merva
