// The contents sources of a publish: an object that knows its size and hands
// out its bytes in order (IMutableUploadable).
//
// MutableFileHandle wraps a seekable stream (the gateway's and the SFTP
// frontend's spooled uploads), MutableData bytes in memory (node creation,
// modify, repair), and TransformingUploadable presents the segments that an
// in-place MDMF update rewrites as one stream: the old bytes of the first
// rewritten segment before the write, the new data, then the old bytes of the
// last rewritten segment after it. Loop-thread only.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <vector>

#include "node/core/upload_interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/log.hpp"

namespace merva::mutable_ {

class MutableFileHandle : public IMutableUploadable {
 public:
  // Reads from the stream's start.
  explicit MutableFileHandle(std::shared_ptr<std::istream> filehandle);

  // Seeks to the end once for the size, and back to where the stream was.
  Deferred<std::uint64_t> get_size() override;
  // Bytes handed out so far.
  std::uint64_t pos() const { return marker_; }
  // One string of up to `length` bytes (empty at the end).
  std::vector<Bytes> read(std::uint64_t length) override;
  // Releases the stream; a later read is a std::logic_error.
  void close() override;

 private:
  std::shared_ptr<std::istream> stream_;
  std::uint64_t marker_ = 0;
  std::optional<std::uint64_t> size_;
};

class MutableData : public MutableFileHandle {
 public:
  explicit MutableData(Bytes data);
};

class TransformingUploadable : public IMutableUploadable {
 public:
  // `start` and `end` are the old plaintext of the segments in which the
  // write begins and ends (one segment when it ends in the first one or at
  // or past the old end of the file).
  TransformingUploadable(std::shared_ptr<IMutableUploadable> data, std::uint64_t offset,
                         std::uint64_t segment_size, Bytes start, Bytes end);

  // offset + the new data's size: the file up to the end of the new data.
  Deferred<std::uint64_t> get_size() override;
  // REQUIRES: reads begin on segment boundaries, one segment per call (the
  // publish reads so), and the new data's size is known at once.
  std::vector<Bytes> read(std::uint64_t length) override;
  void close() override {}

 private:
  std::uint64_t new_data_size();

  std::shared_ptr<IMutableUploadable> newdata_;
  std::uint64_t offset_;
  std::uint64_t segment_size_;
  Bytes start_;
  Bytes end_;
  std::uint64_t read_marker_ = 0;
  std::uint64_t first_segment_offset_;
  std::uint64_t newdata_read_ = 0;
  std::optional<std::uint64_t> newdata_size_;
  util::MessageId log_parent_;
};

}  // namespace merva::mutable_
