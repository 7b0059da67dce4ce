// The stream splitter (see stream_lines.hpp).
#include "node/cli/stream_lines.hpp"

#include "node/util/encodingutil.hpp"

namespace merva::cli {

// An empty read marks the end of the body. The view passed to `piece` points into a buffer that
// the next read replaces, so a callback must copy what it wants to keep.
void read_pieces(HttpResponse& response, const std::function<void(std::string_view)>& piece) {
  for (std::string data; !(data = response.read(STREAM_PIECE)).empty();) piece(data);
}

void copy_pieces(HttpResponse& response, std::ostream& out) {
  read_pieces(response, [&](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
  out.flush();
}

void read_lines(HttpResponse& response, const std::function<void(const std::string&)>& line) {
  LineSplitter splitter(line);
  read_pieces(response, [&](std::string_view piece) { splitter.feed(piece); });
}

// Once seen_ is set the prefix is no longer checked, so one report object must serve the whole
// stream.
bool ErrorReport::take(const std::string& line, std::ostream& err) {
  if (!seen_ && !line.starts_with("ERROR:")) return false;
  seen_ = true;
  err << util::quote_output(line, false) << "\n";
  return true;
}

void LineSplitter::feed(std::string_view piece) {
  for (;;) {
    auto nl = piece.find('\n');
    std::string_view part = piece.substr(0, nl);
    // Tested before appending, so partial_ never grows past the limit.
    if (partial_.size() + part.size() > MAX_STREAM_LINE) {
      throw MervaError("Error: the gateway sent a line longer than " +
                       std::to_string(MAX_STREAM_LINE >> 20) + " MiB; the listing stops there.");
    }
    partial_.append(part);
    if (nl == std::string_view::npos) return;
    // The line is moved out and partial_ reset before the callback runs. Feeding "ab\ncd" reports
    // "ab" and keeps "cd" for the next piece.
    std::string line = std::move(partial_);
    partial_.clear();
    line_(line);
    piece.remove_prefix(nl + 1);
  }
}

}  // namespace merva::cli
