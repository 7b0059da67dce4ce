// Local files of the transfer commands: a download is written to a private
// temporary sibling and renamed into place only when it arrived whole, so
// a cut-short transfer never leaves a torn file under the wanted name; a
// stream that is not seekable (standard input, a download on its way back
// to the grid) is spooled to an unlinked temporary file instead of memory,
// since an upload needs its length before its first byte.
//
// Callers: get, put and cp, on the command's thread.
#pragma once

#include <fstream>
#include <istream>
#include <string>
#include <string_view>

namespace merva::cli {

class SiblingFile {
 public:
  // Creates "<dir>/.<name>.XXXXXX.tmp" beside `path`.
  explicit SiblingFile(std::string path);
  ~SiblingFile();  // removes the temporary file unless committed
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;

  void write(std::string_view data);
  // fsyncs, then renames the temporary file onto the path.
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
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
