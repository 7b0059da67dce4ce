// Temporary siblings and spools (see local_files.hpp).
#include "node/cli/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "node/util/fileutil.hpp"

namespace merva::cli {

namespace fs = std::filesystem;

namespace {

// mkstemp on a copy of `pattern` (ending "XXXXXX" or "XXXXXX.tmp"); the
// name chosen is written back.
int make_temporary(std::string& pattern, int suffix_length) {
  // mkstemps overwrites the X's in place, so it needs a writable copy that ends in a NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // suffix_length counts the characters after the X's: 4 for ".tmp", 0 for the spool. The caller
  // owns the descriptor.
  int fd = ::mkstemps(name.data(), suffix_length);
  if (fd < 0) util::detail::throw_os_error("create a temporary file", pattern);
  pattern.assign(name.data());
  return fd;
}

}  // namespace

SiblingFile::SiblingFile(std::string path) : path_(std::move(path)) {
  fs::path target(path_);
  // In the target's own directory, so the final rename stays within one directory: "d/a.txt" gets
  // something like "d/.a.txt.Ab12Cd.tmp".
  temporary_ = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
  fd_ = make_temporary(temporary_, 4);
  // mkstemp makes the file private; the finished file gets the mode any new
  // file gets.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

// The thread is joined before the descriptor it writes to is closed. After commit() both
// conditions are false and the finished file is left alone.
SiblingFile::~SiblingFile() {
  stop_writing(true);
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) util::remove_if_possible(temporary_);
}

std::string SiblingFile::block() {
  std::string block;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // Done outside the lock. A spare that was cut to its contents grows back, and only the added
  // tail is filled with zeros.
  block.resize(BLOCK_SIZE);
  return block;
}

// Waits while the queue is full. With blocks of 1 MiB, eight may be outstanding and the ninth
// waits for one to reach the file.
void SiblingFile::write(std::string data) {
  if (data.empty()) return;
  std::unique_lock lock(mutex_);
  // One block larger than the bound still goes, alone.
  changed_.wait(lock,
                [&] { return failure_ || queued_ == 0 || queued_ + data.size() <= MAX_QUEUED; });
  // failure_ is never cleared, so after one failed write each later non-empty write() and commit()
  // throw it again.
  if (failure_) std::rethrow_exception(failure_);
  queued_ += data.size();
  queue_.push_back(std::move(data));
  // Started by the first data, so an empty download never has a thread.
  if (!writer_.joinable()) writer_ = std::thread([this] { write_queued(); });
  changed_.notify_all();
}

void SiblingFile::write_queued() {
  std::uint64_t written = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
    // An empty queue here means closing_ is set. While blocks remain the loop goes on despite
    // closing_, so commit() loses nothing.
    if (queue_.empty()) return;
    std::string data = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked during the disk work so that the caller can go on queueing. fd_ and temporary_ hold
    // still meanwhile, because commit() and the destructor join this thread before touching them.
    lock.unlock();
    std::exception_ptr failure;
    try {
      util::detail::write_all(fd_, as_bytes_view(data), temporary_);
      written += data.size();
      start_writeback(written);
    } catch (...) {
      // Carried over to the caller's thread; an exception leaving this function would end the
      // process.
      failure = std::current_exception();
    }
    lock.lock();
    queued_ -= data.size();
    if (failure) {
      failure_ = failure;
      // The dropped blocks are counted off as well, and the notification below wakes a waiting
      // write(), which then throws.
      for (const auto& dropped : queue_) queued_ -= dropped.size();
      queue_.clear();
    }
    // Keeps at most eight full-size buffers for block(); smaller ones are freed.
    if (data.capacity() >= BLOCK_SIZE && spare_.size() < MAX_QUEUED / BLOCK_SIZE) {
      spare_.push_back(std::move(data));
    }
    changed_.notify_all();
  }
}

// At 8 MiB written, writeback of 0-8 starts and there is nothing to wait for. At 16 MiB, 8-16
// starts and 0-8 is waited for.
void SiblingFile::start_writeback(std::uint64_t written) {
  if (written - started_ < WRITEBACK_STEP) return;
  // Advisory: a failure of the disk shows in the fsync of commit().
  ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written - started_),
                    SYNC_FILE_RANGE_WRITE);
  if (started_ > started_before_) {
    ::sync_file_range(
        fd_, static_cast<off_t>(started_before_), static_cast<off_t>(started_ - started_before_),
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  started_before_ = started_;
  started_ = written;
}

// Dropping discards only what is queued; a block already being written is finished first. A second
// call does no harm, as the thread is no longer joinable.
void SiblingFile::stop_writing(bool drop) {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    if (drop) queue_.clear();
    changed_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

// The order matters: the data is on disk before the rename, so the wanted name never stands for
// contents that were not synced.
void SiblingFile::commit() {
  stop_writing(false);
  if (failure_) std::rethrow_exception(failure_);
  if (::fsync(fd_) != 0) util::detail::throw_os_error("fsync", temporary_);
  ::close(fd_);
  fd_ = -1;
  util::move_into_place(temporary_, path_);
  // Tells the destructor that there is nothing left to remove.
  temporary_.clear();
}

Spool::Spool() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/merva-spool-XXXXXX";
  int fd = make_temporary(pattern, 0);
  // Opened a second time by name, since a standard fstream cannot take over a descriptor.
  file_.open(pattern, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  ::close(fd);
  // Unlinked at once: nothing is left behind, whatever becomes of the run.
  util::remove_if_possible(pattern);
  if (!file_) throw std::runtime_error("cannot open the spool file " + pattern);
}

Spool::Spool(std::istream& source) : Spool() {
  std::vector<char> block(65536);
  while (source) {
    source.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last, short read sets eof and fail but still delivers bytes, so gcount decides: 70000
    // bytes arrive as 65536 and then 4464.
    if (source.gcount() > 0) append({block.data(), static_cast<std::size_t>(source.gcount())});
  }
  if (source.bad()) throw std::runtime_error("reading standard input failed");
  rewind();
}

void Spool::append(std::string_view data) {
  file_.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!file_) throw std::runtime_error("writing the spool file failed (disk full?)");
}

void Spool::rewind() {
  // A file stream needs a flush or a seek between writing and reading.
  file_.flush();
  file_.seekg(0);
  if (!file_) throw std::runtime_error("rewinding the spool file failed");
}

}  // namespace merva::cli
