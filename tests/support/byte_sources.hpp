// Byte sources for the tests of byte strings held in a source: bytes in
// memory read at offsets as a spool is, and a source around another whose
// reads fail from a chosen one on, as a failing disk's would. Reads are
// counted across threads (transports read from their own). And the bytes of
// a gathered encoding as a transport reads them out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "node/util/cbor.hpp"
#include "node/util/sourced_bytes.hpp"

namespace merva::tests {

class MemorySource final : public util::IByteSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
      throw util::SourceReadError("memory source: a read past its end");
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  }
  const Bytes& bytes() const { return bytes_; }
  // `length` bytes at `offset`, as a byte string of this source.
  static util::SourcedBytes range(const std::shared_ptr<const MemorySource>& source,
                                  std::uint64_t offset, std::uint64_t length) {
    return {source, offset, length};
  }

 private:
  Bytes bytes_;
};

// Reads `inner` until read number `first_failing` (from 1), then fails
// `failing` reads in a row (all the rest by default).
class FaultySource final : public util::IByteSource {
 public:
  FaultySource(std::shared_ptr<const util::IByteSource> inner, std::size_t first_failing,
               std::size_t failing = SIZE_MAX)
      : inner_(std::move(inner)), first_(first_failing), failing_(failing) {}
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    const std::size_t n = ++reads_;
    if (n >= first_ && n - first_ < failing_) {
      throw util::SourceReadError("injected failure of read " + std::to_string(n));
    }
    inner_->read_at(offset, out);
  }
  std::size_t reads() const { return reads_.load(); }

 private:
  std::shared_ptr<const util::IByteSource> inner_;
  std::size_t first_, failing_;
  mutable std::atomic<std::size_t> reads_{0};
};

// Everything a reader of `encoding` hands out, `max` bytes at a time; each
// call must hand out exactly `max` or what remains.
inline Bytes read_out(const util::cbor::GatheredEncoding& encoding, std::size_t max) {
  util::cbor::GatheredReader reader(encoding);
  Bytes out;
  std::vector<BytesView> views;
  while (!reader.done()) {
    const std::uint64_t remaining = reader.remaining();
    views.clear();
    const std::size_t n = reader.next(max, views);
    EXPECT_EQ(n, std::min<std::uint64_t>(max, remaining));
    std::size_t viewed = 0;
    for (const BytesView view : views) {
      append(out, view);
      viewed += view.size();
    }
    EXPECT_EQ(viewed, n);
  }
  return out;
}

}  // namespace merva::tests
