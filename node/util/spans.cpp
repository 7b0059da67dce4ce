// Spans and data spans; see spans.hpp.
#include "node/util/spans.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace merva::util {

namespace {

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
    if (i > 0 && runs[i].first <= runs[i - 1].first + length_of(runs[i - 1])) return false;
  }
  return true;
}

std::uint64_t range_length(const Range& r) { return r.second; }
std::uint64_t chunk_length(const DataSpans::Chunk& c) { return c.second.size(); }

}  // namespace

std::optional<Range> overlap(std::uint64_t start0, std::uint64_t length0, std::uint64_t start1,
                             std::uint64_t length1) {
  // Ends saturate rather than wrap, for ranges that reach the last offset.
  auto end_of = [](std::uint64_t s, std::uint64_t l) {
    return l > UINT64_MAX - s ? UINT64_MAX : s + l;
  };
  const std::uint64_t start = std::max(start0, start1);
  const std::uint64_t end = std::min(end_of(start0, length0), end_of(start1, length1));
  if (end <= start) return std::nullopt;
  return Range{start, end - start};
}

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
  for (auto [start, length] : ranges) add(start, length);
}

void Spans::check_runs() const {
  if (!runs_ok(runs_, range_length)) {
    std::cerr << "BAD: " << dump() << "\n";
    throw std::logic_error("Spans: runs out of order: " + dump());
  }
}

Spans& Spans::add(std::uint64_t start, std::uint64_t length) {
  require_length(start, length, "Spans.add");
  std::uint64_t end = start + length;
  // The runs that overlap or touch the range form one group [first, last).
  auto first = std::find_if(runs_.begin(), runs_.end(),
                            [&](const Range& r) { return r.first + r.second >= start; });
  auto last = first;
  while (last != runs_.end() && last->first <= end) {
    start = std::min(start, last->first);
    end = std::max(end, last->first + last->second);
    ++last;
  }
  first = runs_.erase(first, last);
  runs_.insert(first, Range{start, end - start});
  check_runs();
  return *this;
}

Spans& Spans::remove(std::uint64_t start, std::uint64_t length) {
  require_length(start, length, "Spans.remove");
  const std::uint64_t end = start + length;
  std::vector<Range> kept;
  kept.reserve(runs_.size() + 1);
  for (auto [rs, rl] : runs_) {
    const std::uint64_t re = rs + rl;
    if (re <= start || rs >= end) {
      kept.emplace_back(rs, rl);
      continue;
    }
    if (rs < start) kept.emplace_back(rs, start - rs);  // the part before the range
    if (re > end) kept.emplace_back(end, re - end);     // the part after it
  }
  runs_ = std::move(kept);
  check_runs();
  return *this;
}

std::uint64_t Spans::len() const {
  std::uint64_t total = 0;
  for (const auto& r : runs_) total += r.second;
  return total;
}

std::vector<std::uint64_t> Spans::each() const {
  std::vector<std::uint64_t> out;
  for (auto [start, length] : runs_) {
    for (std::uint64_t i = 0; i < length; ++i) out.push_back(start + i);
  }
  return out;
}

std::string Spans::dump() const { return dump_runs(runs_, range_length); }

bool Spans::contains(std::uint64_t start, std::uint64_t length) const {
  if (length == 0 || length > UINT64_MAX - start) return false;
  return std::any_of(runs_.begin(), runs_.end(), [&](const Range& r) {
    return r.first <= start && start + length <= r.first + r.second;
  });
}

Spans& Spans::operator+=(const Spans& other) {
  for (auto [start, length] : other.runs_) add(start, length);
  return *this;
}

Spans& Spans::operator-=(const Spans& other) {
  for (auto [start, length] : other.runs_) remove(start, length);
  return *this;
}

Spans Spans::operator+(const Spans& other) const { return Spans(*this) += other; }
Spans Spans::operator-(const Spans& other) const { return Spans(*this) -= other; }

Spans Spans::operator&(const Spans& other) const {
  // Both lists are sorted: one merge pass collects the shared parts.
  Spans out;
  std::size_t i = 0, j = 0;
  while (i < runs_.size() && j < other.runs_.size()) {
    const Range& a = runs_[i];
    const Range& b = other.runs_[j];
    if (auto shared = overlap(a.first, a.second, b.first, b.second)) out.runs_.push_back(*shared);
    (a.first + a.second < b.first + b.second) ? ++i : ++j;
  }
  out.check_runs();
  return out;
}

// ---------------------------------------------------------------------------

void DataSpans::check_runs() const {
  if (!runs_ok(runs_, chunk_length)) {
    std::string runs;
    for (const auto& [start, data] : runs_) {
      runs += "(" + std::to_string(start) + ", " + std::to_string(data.size()) + " bytes) ";
    }
    std::cerr << "ASSERTION FAILED: " << runs << "\n";
    throw std::logic_error("DataSpans: runs out of order: " + runs);
  }
}

std::uint64_t DataSpans::len() const {
  std::uint64_t total = 0;
  for (const auto& c : runs_) total += c.second.size();
  return total;
}

Spans DataSpans::get_spans() const {
  Spans out;
  for (const auto& [start, data] : runs_) out.add(start, data.size());
  return out;
}

std::string DataSpans::dump() const { return dump_runs(runs_, chunk_length); }

std::optional<Bytes> DataSpans::get(std::uint64_t start, std::uint64_t length) const {
  for (const auto& [rs, data] : runs_) {
    if (rs > start) break;
    const std::uint64_t offset = start - rs;
    if (offset >= data.size()) continue;
    // Runs never touch, so a range beyond this run is not wholly held.
    if (length > data.size() - offset) return std::nullopt;
    return Bytes(data.begin() + offset, data.begin() + offset + length);
  }
  return std::nullopt;
}

void DataSpans::remove(std::uint64_t start, std::uint64_t length) {
  const std::uint64_t end = checked_end(start, length, "DataSpans.remove");
  if (length == 0) return;
  std::vector<Chunk> kept;
  kept.reserve(runs_.size() + 1);
  for (auto& [rs, data] : runs_) {
    const std::uint64_t re = rs + data.size();
    if (re <= start || rs >= end) {
      kept.emplace_back(rs, std::move(data));
      continue;
    }
    if (rs < start) kept.emplace_back(rs, Bytes(data.begin(), data.begin() + (start - rs)));
    if (re > end) kept.emplace_back(end, Bytes(data.begin() + (end - rs), data.end()));
  }
  runs_ = std::move(kept);
  check_runs();
}

void DataSpans::add(std::uint64_t start, BytesView data) {
  checked_end(start, data.size(), "DataSpans.add");
  if (data.empty()) return;
  // New bytes win: clear their range, put them in, then join runs that touch.
  remove(start, data.size());
  auto at =
      std::find_if(runs_.begin(), runs_.end(), [&](const Chunk& c) { return c.first > start; });
  runs_.emplace(at, start, Bytes(data.begin(), data.end()));
  std::vector<Chunk> joined;
  joined.reserve(runs_.size());
  for (auto& chunk : runs_) {
    if (!joined.empty() && joined.back().first + joined.back().second.size() == chunk.first) {
      append(joined.back().second, chunk.second);
    } else {
      joined.push_back(std::move(chunk));
    }
  }
  runs_ = std::move(joined);
  check_runs();
}

std::optional<Bytes> DataSpans::pop(std::uint64_t start, std::uint64_t length) {
  auto data = get(start, length);
  if (data && !data->empty()) remove(start, length);
  return data;
}

}  // namespace merva::util
