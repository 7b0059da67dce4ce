// The erasure codec "crs": a systematic k-of-N Reed-Solomon code over GF(2^8).
//
// Each segment of a file is cut by its caller into k input blocks of one block
// size; the code yields N blocks of which any k rebuild the input. The matrix is
// the one of the zfec codec (polynomial 0x11d, generator 2), so blocks are
// byte-identical to those of every other node of the grid:
//
//   V has row 0 = (1, 0, ..., 0) and row r >= 1 = (2^((r-1)*j)) for j < k,
//   G = V * Vtop^-1, where Vtop is the top k x k square of V.
//
// G's rows below k are the identity (share i < k is input block i unchanged);
// rows k..N-1 make the check blocks. Any k rows of V form a Vandermonde matrix
// over distinct points (0, 1, 2, 2^2, ..., 2^254 for N <= 256), so any k rows of
// G are invertible. A Cauchy matrix would be cheaper to set up, but it would not
// give the blocks that other nodes expect.
//
// Two layers:
// - namespace crs: the synchronous core, a few functions over caller-owned
//   buffers, without allocation, logging or coroutines; the bulk arithmetic runs
//   in ISA-L. crs::ref holds a plain byte-at-a-time implementation of the same
//   code, kept to test the fast path against.
// - CRSEncoder / CRSDecoder, providing ICodecEncoder / ICodecDecoder: the codec
//   objects of the upload and download paths. `encode` and `decode` check the
//   call on the loop thread, then run the core on the CPU pool MervaCPU and
//   deliver the result on the loop; `encode_blocks` / `decode_blocks` do the
//   same work on the calling thread (benchmarks, tools, code already on a pool
//   thread).
//
// The core functions may run on any thread. The codec objects are set up on the
// loop; each pool call keeps the parameters it started with, so `set_params`
// may be called again while calls run, and calls may overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "node/core/interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"

namespace merva {

namespace crs {

// N is at most 256: with more rows the evaluation points of V would repeat.
inline constexpr unsigned MAX_SHARES = 256;

// Throws util::PreconditionError unless 1 <= k <= n <= MAX_SHARES.
void check_params(unsigned k, unsigned n);

// Throws util::PreconditionError unless `ids` are k distinct ids below n.
void check_decode_ids(unsigned k, unsigned n, std::span<const unsigned> ids);

// Buffer sizes, in bytes.
// The generator matrix: n rows of k coefficients, row-major.
inline constexpr std::uint64_t matrix_size(unsigned k, unsigned n) { return std::uint64_t{n} * k; }
// ISA-L's expanded multiplication tables: 32 bytes per coefficient.
inline constexpr std::uint64_t tables_size(unsigned k, unsigned rows) {
  return std::uint64_t{32} * k * rows;
}
// Scratch space of `decode`: two k x k matrices and the tables of up to k rows.
inline constexpr std::uint64_t decode_workspace_size(unsigned k) {
  return 2 * std::uint64_t{k} * k + tables_size(k, k);
}

// Writes the generator matrix G of the code (k, n) into `matrix`, which must hold
// matrix_size(k, n) bytes. Costs O(n * k^2) field operations: setup, not per segment.
void generator_matrix(unsigned k, unsigned n, std::span<std::uint8_t> matrix);

// Expands the check rows k..n-1 of `matrix` (matrix_size(k, n) bytes, from
// generator_matrix) into `tables`, which must hold tables_size(k, n - k) bytes.
// The tables of check row r start at tables_size(k, r - k).
void encode_tables(unsigned k, unsigned n, std::span<const std::uint8_t> matrix,
                   std::span<std::uint8_t> tables);

// Computes the blocks for `ids` (each below n, at most n of them, repeats allowed)
// from the k input blocks. inputs: k pointers to block_size bytes each. outputs:
// ids.size() pointers to block_size bytes each; outputs[i] receives the block of
// ids[i]. For an id below k the input block is copied, unless the output pointer
// is that very input block. Outputs must not otherwise overlap the inputs.
// tables: tables_size(k, n - k) bytes from encode_tables.
void encode(unsigned k, unsigned n, std::span<const std::uint8_t> tables,
            std::span<const std::uint8_t* const> inputs, std::uint64_t block_size,
            std::span<const unsigned> ids, std::span<std::uint8_t* const> outputs);

// Rebuilds the k input blocks from k blocks with distinct ids below n.
// matrix: matrix_size(k, n) bytes from generator_matrix. ids and blocks: k each,
// blocks[i] is the block of ids[i], block_size bytes long. outputs: k pointers to
// block_size bytes; outputs[i] receives input block i. outputs[i] may be the very
// received block of id i (then nothing is written to it); outputs must not
// otherwise overlap the blocks. workspace: decode_workspace_size(k) bytes, clobbered.
// Blocks of ids below k are copied, so decoding from shares 0..k-1 is a copy.
// Throws util::PreconditionError for repeated ids, ids of n or more, or wrong counts.
void decode(unsigned k, unsigned n, std::span<const std::uint8_t> matrix,
            std::span<const unsigned> ids, std::span<const std::uint8_t* const> blocks,
            std::uint64_t block_size, std::span<std::uint8_t* const> outputs,
            std::span<std::uint8_t> workspace);

// The same code, one byte at a time with log/exp tables; for tests of the above.
namespace ref {
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b);
// REQUIRES: a != 0.
std::uint8_t gf_inv(std::uint8_t a);
// Inverts the size x size matrix `m` (destroyed) into `out`; false when singular.
bool invert_matrix(std::span<std::uint8_t> m, unsigned size, std::span<std::uint8_t> out);
// Parameters as crs::encode, but from the matrix rather than the ISA-L tables.
void encode(unsigned k, unsigned n, std::span<const std::uint8_t> matrix,
            std::span<const std::uint8_t* const> inputs, std::uint64_t block_size,
            std::span<const unsigned> ids, std::span<std::uint8_t* const> outputs);
// Parameters as crs::decode; every output is computed through the inverse matrix.
void decode(unsigned k, unsigned n, std::span<const std::uint8_t> matrix,
            std::span<const unsigned> ids, std::span<const std::uint8_t* const> blocks,
            std::uint64_t block_size, std::span<std::uint8_t* const> outputs,
            std::span<std::uint8_t> workspace);
}  // namespace ref

// What a codec object keeps after set_params: parameters, matrix, tables.
// Immutable, and shared with the calls that run on it.
struct Setup;

}  // namespace crs

// (data_size, k, N) of a codec.
struct CodecParams {
  std::uint64_t data_size = 0;
  unsigned required_shares = 0;
  unsigned max_shares = 0;
  bool operator==(const CodecParams&) const = default;
};

// Parses the serialized parameters "<data_size>-<k>-<N>"; pieces after the third
// are ignored. Fewer than three pieces or a piece that is not a decimal number
// throws std::invalid_argument naming the text.
CodecParams parse_params(std::string_view serialized);

// Blocks with their share ids; blocks[i] belongs to share_ids[i].
struct EncodedBlocks {
  std::vector<Bytes> blocks;
  std::vector<unsigned> share_ids;
};

// A k-of-N erasure code's encoder. set_params comes before any other call.
class ICodecEncoder : public virtual Interface {
 public:
  // Inputs of `data_size` bytes, up to `max_shares` blocks of which any
  // `required_shares` rebuild the input; valid for any number of encode calls.
  virtual void set_params(std::uint64_t data_size, unsigned required_shares,
                          unsigned max_shares) = 0;
  virtual CodecParams get_params() const = 0;
  // The codec's key in the table of codecs ("crs").
  virtual Bytes get_encoder_type() const = 0;
  // Length of each block that encode produces.
  virtual std::uint64_t get_block_size() const = 0;
  // Encoding one unsplit buffer; declared, not offered by the node's codec.
  virtual Deferred<EncodedBlocks> encode_proposal(
      BytesView data, std::optional<std::vector<unsigned>> desired_share_ids) = 0;
  // `inshares`: required_shares blocks of the block size, already split and
  // filled by the caller. `desired_share_ids`: the ids to produce, each below
  // max_shares; none means all. Each call is independent.
  virtual Deferred<EncodedBlocks> encode(
      std::vector<Bytes> inshares, std::optional<std::vector<unsigned>> desired_share_ids) = 0;
};

// The matching decoder.
class ICodecDecoder : public virtual Interface {
 public:
  // Exactly the values used for encoding; before the other calls.
  virtual void set_params(std::uint64_t data_size, unsigned required_shares,
                          unsigned max_shares) = 0;
  virtual unsigned get_needed_shares() const = 0;
  // Exactly required_shares blocks of equal length, the i-th id naming the
  // i-th block; gives the input blocks in order (data_size bytes plus the
  // encoder's filler). Output buffers may be the very input buffers.
  virtual Deferred<std::vector<Bytes>> decode(std::vector<Bytes> some_shares,
                                              std::vector<unsigned> their_shareids) = 0;
};

class CRSEncoder : public ICodecEncoder {
 public:
  static constexpr std::string_view ENCODER_TYPE = "crs";

  // data_size: bytes of one segment; the caller fills the last input block with
  // zeros. Throws util::PreconditionError unless 1 <= k <= N <= 256.
  void set_params(std::uint64_t data_size, unsigned required_shares, unsigned max_shares) override;
  CodecParams get_params() const override;
  Bytes get_encoder_type() const override;
  // "<data_size>-<k>-<N>", for codec_params / tail_codec_params.
  Bytes get_serialized_params() const;
  // div_ceil(data_size, k).
  std::uint64_t get_block_size() const override;

  // Fails with std::logic_error "encode_proposal is not implemented".
  Deferred<EncodedBlocks> encode_proposal(
      BytesView data, std::optional<std::vector<unsigned>> desired_share_ids) override;
  // As encode_blocks, on the CPU pool. A bad call fails (PreconditionError)
  // before any work is queued. Call on the loop thread.
  Deferred<EncodedBlocks> encode(std::vector<Bytes> inshares,
                                 std::optional<std::vector<unsigned>> desired_share_ids) override;

  // Encodes on the calling thread. inshares: k blocks of get_block_size() bytes.
  // desired_share_ids: at most N ids, each below N; none means 0..N-1. The blocks
  // of ids below k are the input blocks themselves, moved when asked for once.
  EncodedBlocks encode_blocks(std::vector<Bytes> inshares,
                              std::optional<std::vector<unsigned>> desired_share_ids) const;

 private:
  const crs::Setup& state() const;
  std::shared_ptr<const crs::Setup> state_;
};

class CRSDecoder : public ICodecDecoder {
 public:
  // Must be the values the blocks were encoded with.
  void set_params(std::uint64_t data_size, unsigned required_shares, unsigned max_shares) override;
  CodecParams get_params() const;
  unsigned get_needed_shares() const override;
  std::uint64_t get_block_size() const;

  // As decode_blocks, on the CPU pool. A bad call (k - 1 blocks, say) fails
  // (PreconditionError) before any work is queued. Call on the loop thread.
  Deferred<std::vector<Bytes>> decode(std::vector<Bytes> some_shares,
                                      std::vector<unsigned> their_shareids) override;

  // Decodes on the calling thread: k blocks of get_block_size() bytes with
  // distinct share ids below N, blocks[i] of share_ids[i]. Gives the k input
  // blocks in order; received blocks of ids below k are moved into the result.
  // Throws util::PreconditionError for any other count, length or id.
  std::vector<Bytes> decode_blocks(std::vector<Bytes> blocks,
                                   const std::vector<unsigned>& share_ids) const;

 private:
  const crs::Setup& state() const;
  std::shared_ptr<const crs::Setup> state_;
};

}  // namespace merva
