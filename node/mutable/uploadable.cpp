// Mutable uploadables. See uploadable.hpp.
#include "node/mutable/uploadable.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "node/util/assertutil.hpp"
#include "node/util/positioned_stream.hpp"

namespace merva::mutable_ {

namespace {

constexpr std::string_view UPLOADABLE_FACILITY = "merva.mutable.transforminguploadable";

// Copies up to `length` bytes beginning at `from`, clipping both ends to `in` instead of failing.
// On 10 bytes, from 8 with length 5 gives bytes 8 and 9, and from 12 gives nothing. The length is
// compared with what is left after `begin`, so from + length is never summed and cannot wrap.
Bytes slice_clipped(const Bytes& in, std::uint64_t from, std::uint64_t length) {
  const std::uint64_t begin = std::min<std::uint64_t>(from, in.size());
  const std::uint64_t end = begin + std::min<std::uint64_t>(length, in.size() - begin);
  return Bytes(in.begin() + static_cast<std::ptrdiff_t>(begin),
               in.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

// --- MutableFileHandle ---------------------------------------------------------------

MutableFileHandle::MutableFileHandle(std::shared_ptr<std::istream> filehandle)
    : stream_(std::move(filehandle)) {
  util::precondition(stream_ != nullptr, "MutableFileHandle needs a stream");
  // seekg has no effect while the fail bit is set, so any error state the caller left behind is
  // cleared before rewinding.
  stream_->clear();
  stream_->seekg(0);
}

Deferred<std::uint64_t> MutableFileHandle::get_size() {
  // The size is cached, so once asked for it can still be answered after close; only the first
  // request needs the stream.
  if (!size_) {
    if (!stream_) throw std::logic_error("MutableFileHandle: get_size after close");
    stream_->clear();
    const auto here = stream_->tellg();
    stream_->seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(stream_->tellg());
    // Restoring the position lets a size request fall between two reads without moving the second
    // one.
    stream_->seekg(here);
  }
  return succeed(*size_);
}

std::vector<Bytes> MutableFileHandle::read(std::uint64_t length) {
  if (!stream_) throw std::logic_error("MutableFileHandle: read after close");
  // Grow with what arrives, never with what was asked for.
  constexpr std::uint64_t CHUNK = 1 << 20;
  Bytes out;
  // With 1.25 MiB left and 2 MiB asked for, the first pass takes 1 MiB; the second gets 0.25 MiB,
  // is trimmed to that and ends the loop.
  while (out.size() < length) {
    const std::uint64_t want = std::min<std::uint64_t>(CHUNK, length - out.size());
    const std::size_t had = out.size();
    out.resize(had + want);
    stream_->read(reinterpret_cast<char*>(out.data() + had), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::uint64_t>(stream_->gcount());
    out.resize(had + got);
    if (got < want) break;
  }
  // A short read sets the eof and fail bits, which would make later reads fail if they stayed.
  stream_->clear();
  marker_ += out.size();
  return {std::move(out)};
}

void MutableFileHandle::close() { stream_.reset(); }

namespace {

// The bytes themselves behind the stream: no copy into a string.
class OwnedBytesBuf final : public util::PositionedReadBuf {
 public:
  // The base is initialised before data_, so data.size() is taken while the argument still holds
  // its bytes.
  explicit OwnedBytesBuf(Bytes data) : PositionedReadBuf(data.size()), data_(std::move(data)) {}

 protected:
  // Requires `offset` to be at most the size, since the difference is unsigned. At exactly the
  // size it returns 0.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t max) override {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(max, data_.size() - offset));
    std::memcpy(out, data_.data() + offset, n);
    return n;
  }

 private:
  Bytes data_;
};

}  // namespace

MutableData::MutableData(Bytes data)
    : MutableFileHandle(std::make_shared<util::PositionedStream<OwnedBytesBuf>>(std::move(data))) {}

// --- TransformingUploadable -----------------------------------------------------------

TransformingUploadable::TransformingUploadable(std::shared_ptr<IMutableUploadable> data,
                                               std::uint64_t offset, std::uint64_t segment_size,
                                               Bytes start, Bytes end)
    : newdata_(std::move(data)),
      offset_(offset),
      segment_size_(segment_size),
      start_(std::move(start)),
      end_(std::move(end)) {
  util::precondition(newdata_ != nullptr && segment_size_ > 0,
                     "TransformingUploadable needs data and a segment size");
  // The number of old bytes kept ahead of the write in its first segment: offset 250 with segments
  // of 100 gives 50. Zero means the write begins on a boundary and start_ goes unused.
  first_segment_offset_ = offset_ % segment_size_;
  log_parent_ =
      util::msg("TransformingUploadable: starting", {}, {.facility = UPLOADABLE_FACILITY});
  util::msg("starting offset: %(fso)s", {{"fso", first_segment_offset_}},
            {.facility = UPLOADABLE_FACILITY, .parent = log_parent_});
  util::msg("original offset: %(offset)s", {{"offset", offset_}},
            {.facility = UPLOADABLE_FACILITY, .parent = log_parent_});
}

std::uint64_t TransformingUploadable::new_data_size() {
  if (!newdata_size_) {
    // read() is synchronous and cannot wait, so the source's Deferred must already have its result
    // here.
    auto size = newdata_->get_size();
    util::precondition(size.called(), "the new data's size must be known at once");
    newdata_size_ = size.value();
  }
  return *newdata_size_;
}

Deferred<std::uint64_t> TransformingUploadable::get_size() {
  return succeed(offset_ + new_data_size());
}

// Joins up to three runs: old head, new data, old tail. With segments of 100, offset 250 and 120
// new bytes, the first read(100) gives start_[0, 50) and 50 new bytes; the second gives the other
// 70 and end_[70, 100).
std::vector<Bytes> TransformingUploadable::read(std::uint64_t length) {
  // Old bytes before the write, in the first rewritten segment.
  Bytes old_start;
  std::uint64_t a = 0;
  if (first_segment_offset_ > read_marker_) {
    a = std::min(first_segment_offset_ - read_marker_, length);
    old_start = slice_clipped(start_, read_marker_, a);
    length -= a;
  }
  // Old bytes after the write, in the last rewritten segment.
  Bytes old_end;
  const std::uint64_t remaining_new = new_data_size() - newdata_read_;
  if (length > remaining_new) {
    const std::uint64_t b = length - remaining_new;
    // Here length - b is the new data still left, so p is where that data stops inside the
    // segment. For 20 new bytes at offset 250, a is 50, length 50 and b 30, which makes p 70.
    const std::uint64_t p = (length - b + a) % segment_size_;
    old_end = slice_clipped(end_, p, b);
    length = remaining_new;
  }
  Bytes out = std::move(old_start);
  for (const auto& piece : newdata_->read(length)) {
    append(out, piece);
    newdata_read_ += piece.size();
  }
  append(out, old_end);
  // Counts old and new bytes alike, to place the head, while newdata_read_ counts new bytes only,
  // to tell how many remain.
  read_marker_ += out.size();
  return {std::move(out)};
}

}  // namespace merva::mutable_
