// The streams of deep-check and manifest: the body read in pieces of at
// most 100 bytes as they arrive, split at line feeds; bytes after the last
// line feed are dropped. Only the current line is held, and it is bounded.
//
// Callers: deep-check and manifest, on the command's thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "node/cli/common_http.hpp"

namespace merva::cli {

inline constexpr std::size_t STREAM_PIECE = 100;

// Calls `piece` with every piece of the body, in order.
void read_pieces(HttpResponse& response, const std::function<void(std::string_view)>& piece);

// Copies the body to `out` as it came (the --raw output).
void copy_pieces(HttpResponse& response, std::ostream& out);

// Splits the whole body into lines for `line`.
void read_lines(HttpResponse& response, const std::function<void(const std::string&)>& line);

// A walk that failed reports it with a line beginning "ERROR:"; that line
// and every later one belong to the error report, shown on `err`. Answers
// whether `line` was taken so.
class ErrorReport {
 public:
  bool take(const std::string& line, std::ostream& err);
  bool seen() const { return seen_; }

 private:
  bool seen_ = false;
};

// The longest line of a stream: a path and a cap, or one object's JSON,
// are far shorter.
inline constexpr std::size_t MAX_STREAM_LINE = 1 << 20;

// Feeds pieces, calls `line` with each whole line (without its line feed).
// A line longer than MAX_STREAM_LINE is a MervaError.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(const std::string&)> line) : line_(std::move(line)) {}
  void feed(std::string_view piece);

 private:
  std::function<void(const std::string&)> line_;
  std::string partial_;
};

}  // namespace merva::cli
