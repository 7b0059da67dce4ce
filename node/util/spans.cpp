// Spans and data spans; see spans.hpp.
#include "node/util/spans.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace merva::util {

namespace {

// Keeps sets of offsets as sorted runs, and sparse bytes as sorted pieces of shared buffers, and
// does set arithmetic on them. A change to one range finds the entries it meets by binary search,
// replaces that group with what should remain, then checks the group and its neighbours.
// Operations on two sets walk both lists once and check the whole result. Adding bytes first
// removes their range, so pieces never overlap, and reading them gives a view of one buffer or,
// across touching pieces, a gathered copy.
std::uint64_t checked_end(std::uint64_t start, std::uint64_t length, const char* what) {
  if (length > UINT64_MAX - start) {
    throw std::invalid_argument(std::string(what) + ": range (" + std::to_string(start) + ", " +
                                std::to_string(length) + ") passes the end of the offsets");
  }
  return start + length;
}

void require_length(std::uint64_t start, std::uint64_t length, const char* what) {
  if (length < 1) {
    throw std::invalid_argument(std::string(what) + ": range (" + std::to_string(start) +
                                ", 0) is empty");
  }
  // Called only for its throw: after this the callers may compute start + length without a wrap.
  checked_end(start, length, what);
}

template <class Runs, class Length>
std::string dump_runs(const Runs& runs, Length length_of) {
  std::uint64_t total = 0;
  std::string parts;
  for (const auto& run : runs) {
    const std::uint64_t length = length_of(run);
    total += length;
    if (!parts.empty()) parts += ",";
    parts += "[" + std::to_string(run.first) + "-" + std::to_string(run.first + length - 1) + "]";
  }
  return "len=" + std::to_string(total) + ": " + parts;
}

// Runs sorted, non-empty, neither overlapping nor touching.
template <class Runs, class Length>
bool runs_ok(const Runs& runs, Length length_of) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (length_of(runs[i]) == 0) return false;
    // The comparison also rejects touching runs: (0, 5) followed by (5, 2) fails because 5 <= 5,
    // since the pair has to be held as the one run (0, 7). Equality of two sets relies on this
    // single form.
    if (i > 0 && runs[i].first <= runs[i - 1].first + length_of(runs[i - 1])) return false;
  }
  return true;
}

std::uint64_t range_length(const Range& r) { return r.second; }

}  // namespace

// Takes the later start and the earlier end: (0, 10) and (5, 10) give start 5 and end 10, so the
// result is (5, 5).
std::optional<Range> overlap(std::uint64_t start0, std::uint64_t length0, std::uint64_t start1,
                             std::uint64_t length1) {
  // Ends saturate rather than wrap, for ranges that reach the last offset.
  auto end_of = [](std::uint64_t s, std::uint64_t l) {
    return l > UINT64_MAX - s ? UINT64_MAX : s + l;
  };
  const std::uint64_t start = std::max(start0, start1);
  const std::uint64_t end = std::min(end_of(start0, length0), end_of(start1, length1));
  // Ranges that merely touch end up here, as (0, 5) and (5, 5) give start 5 and end 5. So does a
  // range of length 0.
  if (end <= start) return std::nullopt;
  return Range{start, end - start};
}

// Two ranges with the same start are never adjacent, even when one of them has length 0.
bool adjacent(std::uint64_t start0, std::uint64_t length0, std::uint64_t start1,
              std::uint64_t length1) {
  return (start0 < start1 && start0 + length0 == start1) ||
         (start1 < start0 && start1 + length1 == start0);
}

// ---------------------------------------------------------------------------

Spans::Spans(std::uint64_t start, std::uint64_t length) {
  require_length(start, length, "Spans");
  runs_.emplace_back(start, length);
}

Spans::Spans(const std::vector<Range>& ranges) {
  // Going through add lets the pairs come unsorted, overlapping or touching: (5, 3) then (0, 5)
  // leaves the one run (0, 8). A pair of length 0 throws.
  for (auto [start, length] : ranges) add(start, length);
}

// The change has already been made when this runs, so a throw leaves the faulty runs in place;
// they are printed first in case the exception's text is lost.
void Spans::check_runs() const {
  if (!runs_ok(runs_, range_length)) {
    std::cerr << "BAD: " << dump() << "\n";
    throw std::logic_error("Spans: runs out of order: " + dump());
  }
}

void Spans::check_runs_around(std::size_t first, std::size_t last) const {
  // The runs outside [first, last) were in order before the change, so
  // those and their two neighbours are all that can be out of order now.
  const std::size_t from = first > 0 ? first - 1 : 0;
  // One past the changed group, because the run after it is compared with the last changed one.
  const std::size_t to = std::min(runs_.size(), last + 1);
  for (std::size_t i = from; i < to; ++i) {
    if (runs_[i].second == 0 ||
        (i > 0 && runs_[i].first <= runs_[i - 1].first + runs_[i - 1].second)) {
      // The full check finds the same fault again and reports it with the whole list of runs.
      check_runs();
    }
  }
}

// Widens the new range over each run it meets, then stores one run for the group. With runs (0,
// 3), (5, 2), (10, 4), adding (3, 2) starts with end 5, takes in (0, 3) and (5, 2) because both
// touch it, and leaves (0, 7), (10, 4).
Spans& Spans::add(std::uint64_t start, std::uint64_t length) {
  require_length(start, length, "Spans.add");
  std::uint64_t end = start + length;
  // The runs that overlap or touch the range form one group [first, last).
  auto first = std::partition_point(runs_.begin(), runs_.end(),
                                    [&](const Range& r) { return r.first + r.second < start; });
  auto last = first;
  while (last != runs_.end() && last->first <= end) {
    start = std::min(start, last->first);
    end = std::max(end, last->first + last->second);
    ++last;
  }
  // Taken as an index now, since the insert or erase below invalidates the iterators.
  const std::size_t at = static_cast<std::size_t>(first - runs_.begin());
  if (first == last) {
    runs_.insert(first, Range{start, end - start});
  } else {
    *first = Range{start, end - start};
    // The first run of the group now holds the union, so the others it swallowed go.
    runs_.erase(first + 1, last);
  }
  check_runs_around(at, at + 1);
  return *this;
}

// Cuts the range out of the runs it overlaps and keeps what sticks out on either side. Removing
// (3, 4) from the run (0, 10) leaves (0, 3) and (7, 3). Removing what is not held changes nothing.
Spans& Spans::remove(std::uint64_t start, std::uint64_t length) {
  require_length(start, length, "Spans.remove");
  const std::uint64_t end = start + length;
  // The runs that overlap the range: [first, last).
  auto first = std::partition_point(runs_.begin(), runs_.end(),
                                    [&](const Range& r) { return r.first + r.second <= start; });
  auto last = first;
  while (last != runs_.end() && last->first < end) ++last;
  if (first == last) return *this;
  // Both parts are worked out before the erase, because first and back refer to runs that it
  // destroys. When a single run covers the range, first and back are that same run.
  std::vector<Range> left;  // the part before the range, the part after it
  if (first->first < start) left.emplace_back(first->first, start - first->first);
  const Range& back = *(last - 1);
  if (back.first + back.second > end) left.emplace_back(end, back.first + back.second - end);
  const std::size_t at = static_cast<std::size_t>(first - runs_.begin());
  // The erase returns the place where the group stood, so the zero to two parts left go in there
  // and the order holds.
  runs_.insert(runs_.erase(first, last), left.begin(), left.end());
  check_runs_around(at, at + left.size());
  return *this;
}

std::uint64_t Spans::len() const {
  std::uint64_t total = 0;
  for (const auto& r : runs_) total += r.second;
  return total;
}

// Builds one element per integer, not per run, so its cost grows with len().
std::vector<std::uint64_t> Spans::each() const {
  std::vector<std::uint64_t> out;
  for (auto [start, length] : runs_) {
    for (std::uint64_t i = 0; i < length; ++i) out.push_back(start + i);
  }
  return out;
}

std::string Spans::dump() const { return dump_runs(runs_, range_length); }

bool Spans::contains(std::uint64_t start, std::uint64_t length) const {
  // Ruling out a wrap here keeps start + length below correct.
  if (length == 0 || length > UINT64_MAX - start) return false;
  // Looking at one run at a time is enough: runs have gaps between them, so a range that spans two
  // of them is not wholly held.
  return std::any_of(runs_.begin(), runs_.end(), [&](const Range& r) {
    return r.first <= start && start + length <= r.first + r.second;
  });
}

// Takes the run with the lower start from either list and joins it to the last merged run or opens
// a new one. For (0, 3), (8, 2) plus (3, 2), the run (3, 2) touches (0, 3) and makes it (0, 5),
// then (8, 2) stands alone.
Spans& Spans::operator+=(const Spans& other) {
  // Both lists are sorted: one merge pass, joining what overlaps or touches.
  std::vector<Range> merged;
  merged.reserve(runs_.size() + other.runs_.size());
  std::size_t i = 0, j = 0;
  while (i < runs_.size() || j < other.runs_.size()) {
    const bool mine =
        j == other.runs_.size() || (i < runs_.size() && runs_[i].first <= other.runs_[j].first);
    const Range& next = mine ? runs_[i++] : other.runs_[j++];
    if (!merged.empty() && next.first <= merged.back().first + merged.back().second) {
      Range& back = merged.back();
      // The maximum matters when the next run lies wholly inside the last one, which must not
      // shrink.
      back.second = std::max(back.first + back.second, next.first + next.second) - back.first;
    } else {
      merged.push_back(next);
    }
  }
  // runs_ is replaced only after the pass, so adding a set to itself reads unchanged runs.
  runs_ = std::move(merged);
  check_runs();
  return *this;
}

// Walks each run from its start, keeping the stretches between cuts. For the run (0, 10) less (2,
// 3) and (8, 5), the first cut keeps (0, 2) and moves at to 5, and the second keeps (5, 3) and
// moves at to 13, past the end.
Spans& Spans::operator-=(const Spans& other) {
  // Both lists are sorted: one pass over each.
  std::vector<Range> kept;
  // Each cut splits at most one run in two, so the result has no more runs than both lists
  // together.
  kept.reserve(runs_.size() + other.runs_.size());
  std::size_t j = 0;
  for (auto [start, length] : runs_) {
    std::uint64_t at = start;
    const std::uint64_t end = start + length;
    while (j < other.runs_.size() && other.runs_[j].first + other.runs_[j].second <= at) ++j;
    // A cut that reaches past this run may cut the next one too: it stays.
    for (std::size_t k = j; k < other.runs_.size() && other.runs_[k].first < end; ++k) {
      const Range& cut = other.runs_[k];
      if (cut.first > at) kept.emplace_back(at, cut.first - at);
      at = std::max(at, cut.first + cut.second);
      if (at >= end) break;
    }
    if (at < end) kept.emplace_back(at, end - at);
  }
  runs_ = std::move(kept);
  check_runs();
  return *this;
}

Spans Spans::operator+(const Spans& other) const { return Spans(*this) += other; }
Spans Spans::operator-(const Spans& other) const { return Spans(*this) -= other; }

// Intersects the current run of each list, then steps past the one that ends first, since the
// other may still reach the next run. (0, 10) with (2, 3), (8, 5) gives (2, 3), (8, 2).
Spans Spans::operator&(const Spans& other) const {
  // Both lists are sorted: one merge pass collects the shared parts.
  Spans out;
  std::size_t i = 0, j = 0;
  while (i < runs_.size() && j < other.runs_.size()) {
    const Range& a = runs_[i];
    const Range& b = other.runs_[j];
    // Pushed without joining: two shared parts in a row come from different runs of at least one
    // list, so that list's gap lies between them.
    if (auto shared = overlap(a.first, a.second, b.first, b.second)) out.runs_.push_back(*shared);
    (a.first + a.second < b.first + b.second) ? ++i : ++j;
  }
  out.check_runs();
  return out;
}

// ---------------------------------------------------------------------------

namespace {

// Pieces sorted, non-empty and not overlapping; they may touch.
bool pieces_ok(const std::vector<std::pair<std::uint64_t, SharedView>>& pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].second.empty()) return false;
    // Strictly less, unlike the runs of Spans: touching pieces stay apart because each may view a
    // different buffer.
    if (i > 0 && pieces[i].first < pieces[i - 1].first + pieces[i - 1].second.size()) return false;
  }
  return true;
}

// A small part left of a large buffer gets its own copy, so that a hash kept
// for later does not keep a whole answer of blocks alive.
SharedView keep(SharedView part) {
  constexpr std::size_t SMALL = 4096;
  // Copies only when the part is also under an eighth of its buffer. 32 bytes of a 100000-byte
  // buffer are copied, as 256 < 100000; 2000 bytes of a 10000-byte one keep sharing it, as 16000
  // is not below 10000.
  if (part.size() <= SMALL && part.owner() && part.size() * 8 < part.owner()->size()) {
    return SharedView::of(Bytes(part.view().begin(), part.view().end()));
  }
  return part;
}

}  // namespace

void DataSpans::check_runs() const {
  if (!pieces_ok(pieces_)) {
    std::string runs;
    for (const auto& [start, data] : pieces_) {
      runs += "(" + std::to_string(start) + ", " + std::to_string(data.size()) + " bytes) ";
    }
    std::cerr << "ASSERTION FAILED: " << runs << "\n";
    throw std::logic_error("DataSpans: runs out of order: " + runs);
  }
}

std::uint64_t DataSpans::len() const {
  std::uint64_t total = 0;
  for (const auto& piece : pieces_) total += piece.second.size();
  return total;
}

std::vector<DataSpans::Chunk> DataSpans::get_chunks() const {
  std::vector<Chunk> runs;
  for (const auto& [start, data] : pieces_) {
    // A piece that begins where the last chunk ends is copied onto it: 4 bytes at 0 and 2 bytes at
    // 4 give one chunk of 6 at 0.
    if (!runs.empty() && runs.back().first + runs.back().second.size() == start) {
      append(runs.back().second, data);
    } else {
      runs.emplace_back(start, Bytes(data.view().begin(), data.view().end()));
    }
  }
  return runs;
}

Spans DataSpans::get_spans() const {
  // The pieces are sorted and never overlap: touching ones join.
  std::vector<Range> runs;
  runs.reserve(pieces_.size());
  for (const auto& [start, data] : pieces_) {
    if (!runs.empty() && runs.back().first + runs.back().second == start) {
      runs.back().second += data.size();
    } else {
      runs.emplace_back(start, data.size());
    }
  }
  return Spans(runs);
}

std::string DataSpans::dump() const { return get_spans().dump(); }

// Gives a view into the held buffer when one piece covers the range, otherwise a new buffer joined
// from touching pieces. With 4 bytes at 0 and 4 at 4, asking for (2, 4) takes 2 bytes from each.
std::optional<SharedView> DataSpans::get_view(std::uint64_t start, std::uint64_t length) const {
  // The first piece that ends past `start` (the pieces' ends ascend too).
  auto it = std::partition_point(pieces_.begin(), pieces_.end(), [&](const Piece& p) {
    return p.first + p.second.size() <= start;
  });
  // The piece found ends past start; if it also begins past start, the first byte asked for is not
  // held.
  if (it == pieces_.end() || it->first > start) return std::nullopt;
  const std::uint64_t offset = start - it->first;
  // offset is below the piece's size, so the subtraction cannot wrap. A length of 0 returns here
  // too, as an empty view.
  if (length <= it->second.size() - offset) return it->second.sub(offset, length);
  // The range goes on into the pieces that touch this one: gathered.
  const std::uint64_t end = checked_end(start, length, "DataSpans.get");
  Bytes gathered;
  gathered.reserve(length);
  std::uint64_t at = start;
  for (; it != pieces_.end() && at < end; ++it) {
    // Only the first piece may begin before at. Each later one must begin exactly where the last
    // stopped; otherwise there is a hole and the whole read gives none.
    if (it->first != at && at != start) return std::nullopt;
    const BytesView piece = it->second.view().subspan(at - it->first);
    const std::size_t take = std::min<std::uint64_t>(piece.size(), end - at);
    gathered.insert(gathered.end(), piece.begin(), piece.begin() + take);
    at += take;
  }
  // The pieces ran out before the range did.
  if (at < end) return std::nullopt;
  return SharedView::of(std::move(gathered));
}

std::optional<Bytes> DataSpans::get(std::uint64_t start, std::uint64_t length) const {
  auto view = get_view(start, length);
  if (!view) return std::nullopt;
  return Bytes(view->view().begin(), view->view().end());
}

void DataSpans::check_runs_around(std::size_t first, std::size_t last) const {
  // As Spans: only the changed pieces and their neighbours can be wrong.
  const std::size_t from = first > 0 ? first - 1 : 0;
  const std::size_t to = std::min(pieces_.size(), last + 1);
  for (std::size_t i = from; i < to; ++i) {
    if (pieces_[i].second.empty() ||
        (i > 0 && pieces_[i].first < pieces_[i - 1].first + pieces_[i - 1].second.size())) {
      check_runs();
    }
  }
}

// Works like the removal in Spans, but what sticks out are views of the old buffers: removing (3,
// 4) from 10 bytes at 0 leaves 3 bytes at 0 and 3 at 7.
void DataSpans::remove(std::uint64_t start, std::uint64_t length) {
  const std::uint64_t end = checked_end(start, length, "DataSpans.remove");
  if (length == 0) return;
  // The pieces that overlap the range: [first, last).
  auto first = std::partition_point(pieces_.begin(), pieces_.end(), [&](const Piece& p) {
    return p.first + p.second.size() <= start;
  });
  auto last = first;
  while (last != pieces_.end() && last->first < end) ++last;
  if (first == last) return;
  std::vector<Piece> left;  // the part before the range, the part after it
  if (first->first < start)
    left.emplace_back(first->first, keep(first->second.sub(0, start - first->first)));
  // The same piece as first when one piece spans the range, so its buffer may end up shared by
  // both parts.
  const Piece& back = *(last - 1);
  const std::uint64_t back_end = back.first + back.second.size();
  if (back_end > end)
    left.emplace_back(end, keep(back.second.sub(end - back.first, back_end - end)));
  const std::size_t at = static_cast<std::size_t>(first - pieces_.begin());
  auto after = pieces_.erase(first, last);
  pieces_.insert(after, std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
  check_runs_around(at, at + left.size());
}

// The copy is made before any held piece is removed, and the caller's buffer need not outlive the
// call.
void DataSpans::add(std::uint64_t start, BytesView data) {
  add(start, SharedView::of(Bytes(data.begin(), data.end())));
}

void DataSpans::add(std::uint64_t start, SharedView data) {
  checked_end(start, data.size(), "DataSpans.add");
  if (data.empty()) return;
  // New bytes win: clear their range, then put them in.
  remove(start, data.size());
  // Searched only after the removal, which moves pieces and may leave a new one in front of start.
  // Nothing overlaps the range now, so this place keeps the order.
  auto at = std::partition_point(pieces_.begin(), pieces_.end(),
                                 [&](const Piece& p) { return p.first < start; });
  const std::size_t index = static_cast<std::size_t>(at - pieces_.begin());
  pieces_.emplace(at, start, std::move(data));
  check_runs_around(index, index + 1);
}

std::optional<Bytes> DataSpans::pop(std::uint64_t start, std::uint64_t length) {
  auto data = get(start, length);
  // All or nothing: when a byte of the range is missing, the bytes that are there stay held.
  if (data && !data->empty()) remove(start, length);
  return data;
}

// The returned view shares ownership of its buffer, so its bytes outlive the removal of their
// piece.
std::optional<SharedView> DataSpans::pop_view(std::uint64_t start, std::uint64_t length) {
  auto data = get_view(start, length);
  if (data && !data->empty()) remove(start, length);
  return data;
}

}  // namespace merva::util
