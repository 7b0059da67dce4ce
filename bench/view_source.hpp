// A plaintext source over bytes the benchmark keeps (a FileHandle over a
// stream that reads them in place), so that a timed upload copies nothing
// into fresh pages before the uploader sees it: what is measured is the
// upload, as from a file in the page cache. The bytes must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <streambuf>

#include "node/immutable/upload.hpp"
#include "node/util/bytes.hpp"

namespace merva::bench {

class ViewStreamBuf : public std::streambuf {
 public:
  explicit ViewStreamBuf(BytesView data) {
    char* base = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    setg(base, base, base + data.size());
  }

 protected:
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override {
    if (!(which & std::ios::in)) return pos_type(off_type(-1));
    const off_type base = dir == std::ios::beg   ? 0
                          : dir == std::ios::cur ? gptr() - eback()
                                                 : egptr() - eback();
    const off_type target = base + off;
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios::openmode which) override {
    return seekoff(off_type(pos), std::ios::beg, which);
  }
};

class ViewStream : public std::istream {
 public:
  explicit ViewStream(BytesView data) : std::istream(nullptr), buffer_(data) { rdbuf(&buffer_); }

 private:
  ViewStreamBuf buffer_;
};

inline std::shared_ptr<immutable::FileHandle> view_source(BytesView data,
                                                          std::optional<Bytes> convergence) {
  return std::make_shared<immutable::FileHandle>(std::make_shared<ViewStream>(data),
                                                 std::move(convergence));
}

}  // namespace merva::bench
