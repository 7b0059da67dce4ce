// Sets of byte offsets and sparse byte buffers, for the immutable downloader.
//
// A share reader tracks the ranges it asked for, received, or will never get
// as `Spans` (sorted runs of integers) and keeps received bytes at their offsets
// in a `DataSpans`; what to ask for next is wanted - pending - received.
// Both hold sorted runs that neither overlap nor touch (a DataSpans' pieces
// may touch), checked after every change. A change finds its place by binary
// search and set arithmetic is one merge pass, so a large file's hash
// regions, cut into many runs as their hashes are taken, cost the loop
// little; a run's insertion or removal still moves the ones after it, which
// is cheap at the few thousand runs a share reader may hold, so there is no
// tree. The bytes of a DataSpans stay in the buffers they were added in and
// are handed out as views of them, so a share's answers are not copied on the
// way to the decoder. Plain values; the loop thread uses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/util/bytes.hpp"
#include "node/util/shared_view.hpp"

namespace merva::util {

// (start, length): the integers start .. start + length - 1.
using Range = std::pair<std::uint64_t, std::uint64_t>;

// The range two ranges share; none when they share nothing (length 0 included).
std::optional<Range> overlap(std::uint64_t start0, std::uint64_t length0, std::uint64_t start1,
                             std::uint64_t length1);
// True when one range ends exactly where the other, with the greater start, begins.
bool adjacent(std::uint64_t start0, std::uint64_t length0, std::uint64_t start1,
              std::uint64_t length1);

class Spans {
 public:
  Spans() = default;
  // One run; length must be at least 1 (std::invalid_argument otherwise).
  Spans(std::uint64_t start, std::uint64_t length);
  // The union of the pairs. Implicit, so that set operations take a list of pairs.
  Spans(const std::vector<Range>& ranges);  // NOLINT(google-explicit-constructor)

  // Adds or removes a range. REQUIRES length >= 1 and start + length within
  // uint64 (std::invalid_argument otherwise).
  Spans& add(std::uint64_t start, std::uint64_t length);
  Spans& remove(std::uint64_t start, std::uint64_t length);

  // Number of integers held.
  std::uint64_t len() const;
  explicit operator bool() const { return !runs_.empty(); }
  std::vector<Range>::const_iterator begin() const { return runs_.begin(); }
  std::vector<Range>::const_iterator end() const { return runs_.end(); }
  // Every integer held, ascending.
  std::vector<std::uint64_t> each() const;
  // "len=8: [0-1],[5-7]": each run by its first and last integer.
  std::string dump() const;

  // True when one run holds the whole range; a range of length 0 never is.
  bool contains(std::uint64_t start, std::uint64_t length) const;

  Spans operator+(const Spans& other) const;
  Spans operator-(const Spans& other) const;
  Spans operator&(const Spans& other) const;  // intersection
  Spans& operator+=(const Spans& other);
  Spans& operator-=(const Spans& other);
  bool operator==(const Spans& other) const = default;

 private:
  void check_runs() const;
  // check_runs after a change to the runs [first, last) alone.
  void check_runs_around(std::size_t first, std::size_t last) const;
  std::vector<Range> runs_;  // sorted; each run ends before the next begins, with a gap
};

class DataSpans {
 public:
  using Chunk = std::pair<std::uint64_t, Bytes>;

  // Number of bytes held.
  std::uint64_t len() const;
  explicit operator bool() const { return !pieces_.empty(); }
  // The runs held, each as one copy of its bytes (for tests and logs).
  std::vector<Chunk> get_chunks() const;
  Spans get_spans() const;
  std::string dump() const;

  // The bytes of the range when every one of them is held, else none. A length
  // of 0 gives empty bytes when `start` is held.
  std::optional<Bytes> get(std::uint64_t start, std::uint64_t length) const;
  // As get, without a copy when the range lies in the buffer of one add.
  std::optional<SharedView> get_view(std::uint64_t start, std::uint64_t length) const;
  // Holds `data` at `start`; new bytes win over held ones. REQUIRES start +
  // data.size() within uint64 (std::invalid_argument otherwise). The
  // BytesView form copies the bytes; the SharedView form keeps the buffer.
  void add(std::uint64_t start, BytesView data);
  void add(std::uint64_t start, SharedView data);
  // No byte of the range is held afterwards.
  void remove(std::uint64_t start, std::uint64_t length);
  // As get (get_view); a non-empty result is also removed.
  std::optional<Bytes> pop(std::uint64_t start, std::uint64_t length);
  std::optional<SharedView> pop_view(std::uint64_t start, std::uint64_t length);

 private:
  using Piece = std::pair<std::uint64_t, SharedView>;
  void check_runs() const;
  void check_runs_around(std::size_t first, std::size_t last) const;
  // Bytes live in the buffers they arrived in, as sorted pieces that never
  // overlap and may touch (a run of touching pieces is one run of offsets).
  std::vector<Piece> pieces_;
};

}  // namespace merva::util
