// Request bodies of the web gateway: held in memory while small, spooled to
// an anonymous temporary file once they reach SPOOL_THRESHOLD or when their
// length is not declared, so a large upload never sits in memory.
//
// `anonymous_tempfile_factory(dir)` makes the files: no name in `dir`
// (O_TMPFILE, or a name removed at once), gone when the last holder closes
// it. A body is written once, by the site as the request arrives, and then
// read any number of times through `open()`, each stream with its own
// position. Loop-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "node/util/bytes.hpp"

namespace merva::web {

// An open anonymous temporary file; closes its descriptor when destroyed.
class TempFile {
 public:
  explicit TempFile(int fd) : fd_(fd) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

using TempFileFactory = std::function<std::shared_ptr<TempFile>()>;

// Files in `tempdir`; each call throws std::runtime_error naming the
// directory when it cannot make one.
TempFileFactory anonymous_tempfile_factory(std::string tempdir);

// Sees a spooled request body while it arrives: every piece in order, on
// MervaCPU threads, one piece at a time, all of them before the request is
// rendered. For a resource that must pass over the whole body before it can
// use it (an upload's convergent key), so that pass overlaps the transfer
// instead of following it.
class BodyObserver {
 public:
  virtual ~BodyObserver() = default;
  virtual void observe(BytesView piece) noexcept = 0;
};

// Writing a body to its temporary file failed (`error` is the errno value;
// ENOSPC or EDQUOT: the disk is full).
class SpoolError : public std::runtime_error {
 public:
  SpoolError(std::string what, int error) : std::runtime_error(std::move(what)), error_(error) {}
  int error() const { return error_; }
  bool disk_full() const;

 private:
  int error_;
};

class RequestBody {
 public:
  // Bodies of this many bytes or more go to a temporary file.
  static constexpr std::uint64_t SPOOL_THRESHOLD = 1048576;

  // In memory.
  RequestBody() = default;
  // In a temporary file from `make_tempfile`.
  explicit RequestBody(const TempFileFactory& make_tempfile);
  // Where a body of `declared_length` (none: not declared) belongs. A
  // declared length beyond the free space of the temporary directory is a
  // SpoolError (ENOSPC) at once, before any of it is read.
  static std::shared_ptr<RequestBody> for_length(std::optional<std::uint64_t> declared_length,
                                                 const TempFileFactory& make_tempfile);
  // In memory, holding `contents`.
  static std::shared_ptr<RequestBody> of(std::string_view contents);

  // SpoolError when the temporary file cannot take it. Not on a slice.
  void append(BytesView data);
  // `length` bytes from `offset` of this body, sharing its storage (a
  // spooled body's file; a small one's bytes are copied): a form's file
  // parts are views of the one spooled body, not files of their own.
  std::shared_ptr<RequestBody> slice(std::uint64_t offset, std::uint64_t length) const;
  std::uint64_t size() const { return size_; }
  bool spooled() const { return file_ != nullptr; }

  // A fresh stream over the whole body, positioned at its start; it keeps
  // the body's storage alive.
  std::shared_ptr<std::istream> open() const;
  // The whole body; std::length_error when it is larger than `limit`.
  std::string read_all(std::uint64_t limit) const;

 private:
  std::string memory_;
  std::shared_ptr<TempFile> file_;
  std::uint64_t size_ = 0;
  // Where this body's first byte lies in file_ (non-zero for a slice).
  std::uint64_t file_offset_ = 0;
};

}  // namespace merva::web
