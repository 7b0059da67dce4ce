// Local files of the transfer commands: a download is written to a private
// temporary sibling and renamed into place only when it arrived whole, so
// a cut-short transfer never leaves a torn file under the wanted name. The
// sibling is written by a thread of its own, which also starts the disk's
// writeback as the file grows: the download goes on while the disk takes
// what came before, and the fsync that ends it finds little left to do. A
// stream that is not seekable (standard input, a download on its way back
// to the grid) is spooled to an unlinked temporary file instead of memory,
// since an upload needs its length before its first byte.
//
// Callers: get, put and cp, on the command's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace merva::cli {

class SiblingFile {
 public:
  // The size of the blocks `block` hands out: large writes, few calls.
  static constexpr std::size_t BLOCK_SIZE = 1 << 20;
  // Bytes handed over and not yet written at most: `write` waits beyond it,
  // so a disk slower than the download bounds the memory held.
  static constexpr std::size_t MAX_QUEUED = 8 * BLOCK_SIZE;
  // The disk's writeback is started for every this many bytes written, and
  // waited for one step behind, so at most two steps are dirty at once.
  static constexpr std::uint64_t WRITEBACK_STEP = 8 * BLOCK_SIZE;

  // Creates "<dir>/.<name>.XXXXXX.tmp" beside `path`.
  explicit SiblingFile(std::string path);
  ~SiblingFile();  // removes the temporary file unless committed
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;

  // A buffer of BLOCK_SIZE bytes to fill (cut to what it holds) and hand to
  // `write`: one already written when there is one, so a download reuses a
  // few buffers instead of touching fresh memory for every block.
  std::string block();
  // Hands `data` to the writing thread, in order. Throws the failure of an
  // earlier write (the disk full, say).
  void write(std::string data);
  // Waits for the writes, fsyncs, then renames the temporary file onto the
  // path.
  void commit();

 private:
  void write_queued();
  void start_writeback(std::uint64_t written);
  // Ends the writing thread once what is queued is written (`drop`: at once).
  void stop_writing(bool drop);

  std::string path_;
  std::string temporary_;
  int fd_ = -1;

  // Between the caller and the writing thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;  // bytes in queue_ and being written
  std::vector<std::string> spare_;
  std::exception_ptr failure_;
  bool closing_ = false;
  // The writing thread's own: the end of the range whose writeback was
  // started last, and the one before.
  std::uint64_t started_ = 0, started_before_ = 0;
  std::thread writer_;
};

// An unlinked temporary file holding what was read from `source`, opened for
// reading from its start.
class Spool {
 public:
  // Reads `source` to its end into the spool.
  explicit Spool(std::istream& source);
  // Fills the spool from a reader that answers "" at the end.
  template <class Read>
  static void fill(Spool& spool, Read&& read) {
    for (std::string piece; !(piece = read()).empty();) spool.append(piece);
    spool.rewind();
  }
  Spool();
  std::istream& stream() { return file_; }
  void append(std::string_view data);
  void rewind();

 private:
  std::fstream file_;
};

}  // namespace merva::cli
