// Reads of sourced byte strings; see sourced_bytes.hpp.
#include "node/util/sourced_bytes.hpp"

#include <algorithm>
#include <string>

namespace merva::util {

// Bounds-checks reads of a range inside a shared byte source and turns the standard exceptions the
// source throws into SourceReadError. Callers count positions from the start of the range; its own
// offset is added just as the source is asked. Filling a buffer and asking for a view both go that
// way, and HeldBytes answers both from one buffer in memory.
void SourcedBytes::read(std::uint64_t at, std::span<std::uint8_t> out) const {
  // Comparing with length - at, once at is known to fit, avoids the wrap that at + out.size()
  // could have.
  if (at > length || out.size() > length - at) {
    throw SourceReadError("a read of " + std::to_string(out.size()) + " bytes at " +
                          std::to_string(at) + " of a byte string of " + std::to_string(length));
  }
  // Checked after the bounds but before the source, so an empty read inside the range succeeds
  // even without one.
  if (out.empty()) return;
  if (!source) throw SourceReadError("a byte string without its source");
  try {
    source->read_at(offset + at, out);
  } catch (const SourceReadError&) {
    throw;
  } catch (const std::exception& e) {
    // A source that breaks its contract still fails the call, not the process.
    throw SourceReadError(e.what());
  }
}

Bytes SourcedBytes::read() const {
  Bytes out(length);
  read(0, out);
  return out;
}

BytesView SourcedBytes::view(std::uint64_t at, std::uint64_t max) const {
  // Unlike read, a start past the range gives an empty view, not an error.
  if (!source || at >= length) return {};
  const std::uint64_t wanted = std::min(max, length - at);
  const BytesView v = source->view_at(offset + at, wanted);
  // A view longer than asked for is cut to the range.
  return v.size() > wanted ? v.first(static_cast<std::size_t>(wanted)) : v;
}

void HeldBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    throw SourceReadError("a read past the " + std::to_string(bytes_.size()) +
                          " bytes held in memory");
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
}

BytesView HeldBytes::view_at(std::uint64_t offset, std::uint64_t length) const {
  if (offset >= bytes_.size()) return {};
  return BytesView(bytes_).subspan(
      static_cast<std::size_t>(offset),
      static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes_.size() - offset)));
}

}  // namespace merva::util
