// The web resources of files: `FileNodeHandler` (a file reached through
// /uri/<cap> or a directory path: download, HEAD, JSON and caps, replacing
// or updating the contents, unlink), `PlaceHolderNodeHandler` (a missing
// name that a PUT or a form upload turns into a new file or link),
// `FileDownloader` (content type, attachment name, ranges, the streamed
// body) and `FileNodeDownloadHandler` (the download-only handler of /file
// and /named, whose last path segment names the download).
//
// Replacing or unlinking needs the parent directory; for a file reached by
// its cap alone such requests fail unmapped (500) once the argument checks
// have passed. Loop-thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "node/core/node_interfaces.hpp"
#include "node/web/replace_me.hpp"
#include "node/web/resource.hpp"

namespace merva::node {
class _Client;
}

namespace merva::web {

// A parsed Range header: the first range, or none when the header is to be
// ignored (malformed, another unit, an end before its start).
struct ByteRange {
  std::uint64_t first;
  std::optional<std::uint64_t> last;           // none: to the end
  std::optional<std::uint64_t> suffix_length;  // "-n": the last n bytes
};
std::optional<ByteRange> parse_range_header(std::string_view header);
// The first and last byte a range selects of a file of `size` bytes, the
// last cut to the end of the file; none when the range is ignored (an
// empty file has no bytes to select); WebError 416 when its first byte
// lies at or beyond the end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> selected_bytes(const ByteRange& range,
                                                                      std::uint64_t size);

// `attachment; filename="<name>"` with the name's quotes and backslashes
// escaped and control characters dropped, plus the RFC 5987 form for
// names beyond ASCII, so no name can break out of the header.
std::string content_disposition_attachment(std::string_view name);

// Streams `version` as the response to a GET or HEAD.
Deferred<Response> render_download(Request& req, std::shared_ptr<IReadable> version,
                                   std::string filename);

class FileNodeHandler : public Resource {
 public:
  FileNodeHandler(node::_Client& client, std::shared_ptr<IFileNode> node,
                  std::shared_ptr<IDirectoryNode> parentnode = nullptr,
                  std::optional<std::string> name = std::nullopt);
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;
  Deferred<Response> render(Request& req) override;

 protected:
  Deferred<Response> render_GET(Request& req, const std::string& t);
  Deferred<Response> render_t(Request& req, const std::string& t);
  Deferred<Response> render_PUT(Request& req, const std::string& t);
  Deferred<Response> render_POST(Request& req, const std::string& t);
  Deferred<Response> render_DELETE(Request& req);
  // The parent and name; std::logic_error (500) for a file reached by its cap.
  ReplaceTarget parent_target() const;
  Deferred<Response> replace_my_contents(std::shared_ptr<RequestBody> contents);
  Deferred<Response> update_my_contents(Request& req, std::uint64_t offset);

  node::_Client& client_;
  std::shared_ptr<IFileNode> node_;
  std::shared_ptr<IDirectoryNode> parentnode_;
  std::optional<std::string> name_;
};

// A name missing in `parentnode`, which the request is to create.
class PlaceHolderNodeHandler final : public Resource {
 public:
  PlaceHolderNodeHandler(node::_Client& client, std::shared_ptr<IDirectoryNode> parentnode,
                         std::string name)
      : client_(client), parentnode_(std::move(parentnode)), name_(std::move(name)) {}
  Deferred<Response> render(Request& req) override;

 private:
  node::_Client& client_;
  std::shared_ptr<IDirectoryNode> parentnode_;
  std::string name_;
};

class FileNodeDownloadHandler final : public FileNodeHandler {
 public:
  using FileNodeHandler::FileNodeHandler;
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;
};

}  // namespace merva::web
