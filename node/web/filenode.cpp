// File handlers and the downloader; see filenode.hpp.
#include "node/web/filenode.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "node/core/errors.hpp"
#include "node/mutable/common.hpp"
#include "node/mutable/uploadable.hpp"
#include "node/node/client.hpp"
#include "node/util/base32.hpp"
#include "node/util/consumer.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/web/body_queue.hpp"
#include "node/web/check_results.hpp"
#include "node/web/common.hpp"
#include "node/web/more_info.hpp"
#include "node/web/node_json.hpp"
#include "node/web/static_files.hpp"

namespace merva::web {

namespace {

// Accepts plain digits and nothing else. An empty text, a sign, trailing characters as in "12x"
// and a number beyond 64 bits all give nullopt, so a caller never works with a half-read value.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Hands what a file read writes on to the response: a push producer is
// paused while more than QUEUE_LIMIT bytes wait for the client, so a slow
// client never makes the gateway hold the file.
class ResponseConsumer final : public IConsumer,
                               public std::enable_shared_from_this<ResponseConsumer> {
 public:
  // Room for a few segments, so the read runs ahead while the client takes
  // the bytes before. At 4 MiB, less than a download has on its way at
  // loopback pace, the read kept pausing and a GET ran at 0.7 of the direct
  // download; 8 MiB keeps the 1 GiB GET inside its memory bound (about 47
  // MiB above the idle node, of 64).
  static constexpr std::uint64_t QUEUE_LIMIT = 8 << 20;

  explicit ResponseConsumer(BodyWriter& writer)
      : queue_(std::make_shared<BodyQueue>(writer, QUEUE_LIMIT)) {}

  // Starts the flow from the reader. A push producer is told to begin and then runs by itself,
  // held back by write_shared; a pull producer is driven to its end inside this call.
  void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override {
    producer_ = producer;
    // The queue gets a weak reference, so its failure callback neither keeps a finished producer
    // alive nor calls one that is gone.
    std::weak_ptr<IProducer> weak = producer;
    queue_->on_failure([weak] {
      if (auto p = weak.lock()) p->stopProducing();
    });
    if (streaming) {
      push_ = dynamic_cast<IPushProducer*>(producer.get());
      if (push_) push_->resumeProducing();
      return;
    }
    auto* pull = dynamic_cast<IPullProducer*>(producer.get());
    // Pull producers serve literal files: small, read at once.
    while (pull && !unregistered_) pull->resumeProducing();
  }
  // Clearing push_ matters because a callback waiting for room may still fire later. It then finds
  // null and does not resume a producer that has been released.
  void unregisterProducer() override {
    unregistered_ = true;
    push_ = nullptr;
    producer_.reset();
  }
  // Without an owner the bytes belong to the caller and may vanish after the call, so write_shared
  // copies them. With an owner the queue holds a reference instead of a copy.
  void write(BytesView data) override { write_shared(data, nullptr); }
  // A file read's plaintext stays in its buffer until the connection takes it.
  void write_shared(BytesView data, std::shared_ptr<const Bytes> owner) override {
    if (owner) {
      queue_->write_shared(data, std::move(owner));
    } else {
      queue_->write(Bytes(data.begin(), data.end()));
    }
    // Testing paused_ keeps a single wait outstanding: a producer may write again after being
    // paused, and each such write would otherwise add another callback and another resume.
    if (push_ && queue_->over_limit() && !paused_) {
      paused_ = true;
      push_->pauseProducing();
      // The callback holds a strong reference, so the consumer lives until the queue has room,
      // even if the reader has already let go of it.
      auto self = shared_from_this();
      queue_->room().add_callbacks(
          [self] {
            self->paused_ = false;
            if (self->push_) self->push_->resumeProducing();
          },
          [](std::exception_ptr) {});
    }
  }

  // Fires once every byte written so far has gone to the connection.
  Deferred<void> drained() { return queue_->drained(); }
  // Stops the read when the connection failed.
  void stop() {
    // After unregisterProducer there is no producer left, so stopping a completed read does
    // nothing.
    if (producer_) producer_->stopProducing();
  }

 private:
  std::shared_ptr<BodyQueue> queue_;
  std::shared_ptr<IProducer> producer_;
  // Points into the object that producer_ owns, so both are cleared together. It stays null for a
  // pull producer, which needs no pausing.
  IPushProducer* push_ = nullptr;
  bool paused_ = false, unregistered_ = false;
};

}  // namespace

// A nullopt means the header is to be ignored and the whole file sent; a well-formed range outside
// the file is a matter for selected_bytes. "bytes=0-99,200-" gives first 0 and last 99, while
// "bytes=0-99,x" gives nullopt.
std::optional<ByteRange> parse_range_header(std::string_view header) {
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (strip_blanks(header.substr(0, eq)) != "bytes") return std::nullopt;
  std::string_view set = header.substr(eq + 1);
  // Only the first range is served, but every one must be well formed.
  std::optional<ByteRange> first;
  std::size_t pos = 0;
  // The comparison includes the end, so a trailing comma still yields one empty item. For "0-5,"
  // the second pass starts at position 4 of 4, finds no dash and rejects the header.
  while (pos <= set.size()) {
    std::size_t comma = set.find(',', pos);
    std::string item = strip_blanks(set.substr(pos, comma - pos));
    // After the last item the position moves one past the end, which is what stops the loop.
    pos = comma == std::string_view::npos ? set.size() + 1 : comma + 1;
    std::size_t dash = item.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string start = item.substr(0, dash), end = item.substr(dash + 1);
    ByteRange range{};
    // Nothing before the dash means a suffix: "-500" asks for the last 500 bytes. A lone "-"
    // fails, because its length is empty too.
    if (start.empty()) {
      auto n = parse_decimal(end);
      if (!n) return std::nullopt;
      range.suffix_length = *n;
    } else {
      auto s = parse_decimal(start);
      if (!s) return std::nullopt;
      range.first = *s;
      // An open end, as in "200-", leaves `last` unset and selected_bytes fills in the end of the
      // file. An end before the start makes the header malformed.
      if (!end.empty()) {
        auto e = parse_decimal(end);
        if (!e || *e < *s) return std::nullopt;
        range.last = *e;
      }
    }
    if (!first) first = range;
  }
  return first;
}

// Returns the first and last byte, both inclusive. With 10 bytes, a suffix of 3 gives 7 to 9, a
// suffix of 20 gives 0 to 9, and 5-100 is cut to 5 to 9.
std::optional<std::pair<std::uint64_t, std::uint64_t>> selected_bytes(const ByteRange& range,
                                                                      std::uint64_t size) {
  // An empty file has no byte to select, so the range is ignored and not refused. It also keeps
  // `size - 1` below from wrapping around.
  if (size == 0) return std::nullopt;
  // A suffix of n bytes starts n bytes before the end ("-0" at the end itself).
  std::uint64_t first = !range.suffix_length          ? range.first
                        : size > *range.suffix_length ? size - *range.suffix_length
                                                      : 0;
  // A suffix of 0 ends here as well, since its first byte equals the size.
  if (first >= size) throw WebError("First beyond end of file", 416);
  std::uint64_t last =
      range.suffix_length ? size - 1 : std::min(range.last.value_or(size - 1), size - 1);
  return std::pair{first, last};
}

// Builds the header value for a saved file. Quotes and backslashes are escaped, so a"b becomes
// a\"b inside the quoted text.
std::string content_disposition_attachment(std::string_view name) {
  std::string quoted;
  bool beyond_ascii = false;
  for (unsigned char c : name) {
    // Control characters are dropped: a line break in a name would otherwise end the header and
    // begin another.
    if (c < 0x20 || c == 0x7f) continue;
    if (c >= 0x80) beyond_ascii = true;
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(static_cast<char>(c));
  }
  std::string value = "attachment; filename=\"" + quoted + "\"";
  // Clients differ in how they read raw bytes above ASCII in the quoted form, so the
  // percent-encoded name is added beside it: "é" gives UTF-8''%C3%A9.
  if (beyond_ascii) value += "; filename*=UTF-8''" + url_quote(name, "");
  return value;
}

// Works out all headers at once and leaves the reading to response.stream. An unsatisfiable range
// therefore throws before any part of the answer is sent.
Deferred<Response> render_download(Request& req, std::shared_ptr<IReadable> version,
                                   std::string filename) {
  Response response;
  auto [type, encoding] = guess_content_type(filename);
  response.set_header("Content-Type", type);
  if (encoding) response.set_header("Content-Encoding", *encoding);
  if (boolean_of_arg(get_arg(req, "save", "False").value())) {
    response.set_header("Content-Disposition", content_disposition_attachment(filename));
  }
  std::uint64_t size = version->get_size().value_or(0);
  response.set_header("Accept-Ranges", "bytes");
  std::uint64_t start = 0, length = size;
  if (auto header = req.header("range")) {
    auto range = parse_range_header(*header);
    // Without a usable range, start, length and status keep their full-file values. For bytes 7 to
    // 9 of 10, length becomes 3 and the header reads "bytes 7-9/10".
    if (auto selected = range ? selected_bytes(*range, size) : std::nullopt) {
      auto [first, last] = *selected;
      start = first;
      length = last - first + 1;
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                               std::to_string(last) + "/" + std::to_string(size));
    }
  }
  response.content_length = length;
  // HEAD shares everything above, so its length, status and range headers match those of the GET.
  // The stream is an empty step and the file is not read.
  if (req.method == "HEAD") {
    response.headers_only = true;
    response.stream = [](BodyWriter&) { return succeed(); };
    return succeed(std::move(response));
  }
  // Capturing `version` by value keeps the file version alive until the body is sent. A coroutine
  // lambda's captures live in the lambda object and not in its frame, so response.stream must
  // outlive the transfer.
  response.stream = [version, start, length](BodyWriter& writer) -> Deferred<void> {
    if (length == 0) co_return;
    auto consumer = std::make_shared<ResponseConsumer>(writer);
    try {
      co_await version->read(consumer, start, length);
    } catch (...) {
      consumer->stop();
      throw;
    }
    // The end of the read only means that the last bytes reached the queue. Returning before they
    // drain would report the body as finished while some of it is still waiting.
    co_await consumer->drained();
  };
  return succeed(std::move(response));
}

FileNodeHandler::FileNodeHandler(node::_Client& client, std::shared_ptr<IFileNode> node,
                                 std::shared_ptr<IDirectoryNode> parentnode,
                                 std::optional<std::string> name)
    : client_(client),
      node_(std::move(node)),
      parentnode_(std::move(parentnode)),
      name_(std::move(name)) {}

// Both refusals are returned as resources, so they are answered when that resource is rendered. A
// request that would create directories on the way gets 409, as the file blocks the path; others
// get 400.
Deferred<std::shared_ptr<Resource>> FileNodeHandler::get_dynamic_child(const std::string& segment,
                                                                       Request& req) {
  node_->raise_error();
  if (should_create_intermediate_directories(req)) {
    return succeed(std::shared_ptr<Resource>(std::make_shared<ErrorPageResource>(
        409, "Cannot create directory " + util::quote_output(segment) +
                 ", because its parent is a file, not a directory")));
  }
  return succeed(std::shared_ptr<Resource>(
      std::make_shared<ErrorPageResource>(400, "Files have no children named " + segment)));
}

Deferred<Response> FileNodeHandler::render(Request& req) {
  // Comes before the method is looked at, so a node that raises an error here is neither read nor
  // changed.
  node_->raise_error();
  std::string t = get_t(req);
  if (req.method == "GET" || req.method == "HEAD") return render_GET(req, t);
  if (req.method == "PUT") return render_PUT(req, t);
  // POST comes from forms, so its result passes through handle_when_done; the other methods answer
  // directly.
  if (req.method == "POST") return handle_when_done(req, render_POST(req, t));
  if (req.method == "DELETE") return render_DELETE(req);
  return succeed(text_response(405, "text/plain", "Method Not Allowed"));
}

// Adds conditional requests around render_t. They apply where the storage index fixes the
// contents: an immutable file with one of four values of `t`. Mutable files, and files without a
// storage index, go straight through.
Deferred<Response> FileNodeHandler::render_GET(Request& req, const std::string& t) {
  if (req.method == "HEAD" && !t.empty()) throw WebError("HEAD file: bad t=" + t, 400);
  if (node_->is_mutable() || !(t.empty() || t == "json" || t == "uri" || t == "readonly-uri")) {
    co_return co_await render_t(req, t);
  }
  std::optional<Bytes> si = node_->get_storage_index();
  if (!si) co_return co_await render_t(req, t);
  // The suffix keeps the representations of one file apart: the tag for `t=json` ends in "-json"
  // and the one for the contents in a bare "-", so a cached copy of one is not taken for the
  // other.
  std::string etag = to_text(util::b2a(*si)) + "-" + t;
  if (if_none_match_holds(req, etag)) {
    Response not_modified;
    not_modified.status = 304;
    not_modified.set_header("ETag", etag);
    co_return not_modified;
  }
  Response response = co_await render_t(req, t);
  response.set_header("ETag", etag);
  co_return response;
}

Deferred<Response> FileNodeHandler::render_t(Request& req, const std::string& t) {
  if (t.empty()) {
    // An explicit `filename` wins over the name the file was reached by. The choice also decides
    // the content type, which render_download guesses from it.
    std::string name = get_arg(req, "filename").value_or(name_.value_or("unknown"));
    std::shared_ptr<IReadable> version = co_await node_->get_best_readable_version();
    co_return co_await render_download(req, std::move(version), std::move(name));
  }
  if (t == "json") {
    // A mutable file learns its size from an up-to-date server map.
    if (auto mutable_node = std::dynamic_pointer_cast<IMutableFileNode>(node_)) {
      co_await mutable_node->get_servermap(std::string(mutable_::MODE_READ));
    }
    std::optional<ValueMap> edge_metadata;
    // Metadata belongs to the link and not to the file, so it is available only when the file was
    // reached through a directory.
    if (parentnode_ && name_) edge_metadata = co_await parentnode_->get_metadata_for(*name_);
    co_return text_plain(json_document(file_json(*node_, edge_metadata)));
  }
  if (t == "uri") co_return text_plain(to_text(node_->get_uri().value_or(Bytes{})));
  if (t == "readonly-uri") {
    co_return text_plain(to_text(node_->get_readonly_uri().value_or(Bytes{})));
  }
  if (t == "info") co_return co_await render_more_info(req, node_);
  throw WebError("GET file: bad t=" + t, 400);
}

// Replacing or unlinking an immutable file changes the directory entry, which needs both the
// directory and the name. Callers that alter a mutable file in place do not come here.
ReplaceTarget FileNodeHandler::parent_target() const {
  if (!parentnode_ || !name_) {
    throw std::logic_error("a file reached by its cap alone has no parent to change it in");
  }
  return ReplaceTarget{parentnode_, *name_, false};
}

// Chooses between changing the link and changing the file. `t=uri` puts another cap in the parent,
// a mutable file takes the body itself under its present cap, and an immutable one is replaced in
// the parent by a new child.
Deferred<Response> FileNodeHandler::render_PUT(Request& req, const std::string& t) {
  Overwrite replace = parse_replace_arg(get_arg(req, "replace", "true").value());
  std::optional<std::int64_t> offset = parse_offset_arg(get_arg(req, "offset"));
  if (t == "uri") {
    if (replace == Overwrite::no) throw ExistingChildError();
    co_return co_await replace_me_with_a_childcap(req, client_, parent_target(), replace);
  }
  if (!t.empty()) throw WebError("PUT to a file: bad t=" + t, 400);
  if (replace == Overwrite::no) throw ExistingChildError();
  if (node_->is_mutable()) {
    if (node_->is_readonly()) {
      throw WebError("PUT to a mutable file: replace or update requested with read-only cap", 400);
    }
    if (!offset) co_return co_await replace_my_contents(req.body);
    // This has to precede the cast below: -1 as an unsigned offset would become
    // 18446744073709551615.
    if (*offset < 0) throw WebError("PUT to a mutable file: Invalid offset", 400);
    co_return co_await update_my_contents(req, static_cast<std::uint64_t>(*offset));
  }
  if (offset) throw WebError("PUT to a file: append operation invoked on an immutable cap", 400);
  co_return co_await replace_me_with_a_child(req, client_, parent_target(), replace);
}

Deferred<Response> FileNodeHandler::render_POST(Request& req, const std::string& t) {
  bool replace = boolean_of_arg(get_arg(req, "replace", "true").value());
  if (t == "check") co_return co_await check_node(req, client_, node_);
  if (t != "upload") throw WebError("POST to file: bad t=" + t, 400);
  if (node_->is_mutable()) co_return co_await replace_my_contents(form_file(req));
  if (!replace) throw ExistingChildError();
  co_return co_await replace_me_with_a_formpost(req, client_, parent_target(), Overwrite::yes);
}

// Removes the link from the parent and leaves the file itself alone. parent_target comes first, so
// a file reached by its cap fails before anything changes. The answer is the cap of the unlinked
// file.
Deferred<Response> FileNodeHandler::render_DELETE(Request&) {
  ReplaceTarget target = parent_target();
  co_await target.parentnode->delete_child(target.name);
  co_return text_plain(to_text(node_->get_uri().value_or(Bytes{})));
}

// Overwrites the whole file and answers with the node's cap. PUT passes the raw body and POST the
// uploaded form file, so both share this path.
Deferred<Response> FileNodeHandler::replace_my_contents(std::shared_ptr<RequestBody> contents) {
  auto node = std::dynamic_pointer_cast<IMutableFileNode>(node_);
  if (!node) throw std::logic_error("only a mutable file can take new contents");
  co_await node->overwrite(std::make_shared<mutable_::MutableFileHandle>(contents->open()));
  co_return text_plain(to_text(node_->get_uri().value_or(Bytes{})));
}

// Writes the body at `offset` into the best current version, where replace_my_contents would
// replace everything. Being mutable is not enough: the version must also support writing in place.
Deferred<Response> FileNodeHandler::update_my_contents(Request& req, std::uint64_t offset) {
  auto node = std::dynamic_pointer_cast<IMutableFileNode>(node_);
  if (!node) throw std::logic_error("only a mutable file can take new contents");
  std::shared_ptr<IMutableFileVersion> version = co_await node->get_best_mutable_version();
  auto writeable = std::dynamic_pointer_cast<IWriteable>(version);
  if (!writeable) throw std::logic_error("this version of the file cannot be written in place");
  co_await writeable->update(std::make_shared<mutable_::MutableFileHandle>(req.body->open()),
                             offset);
  co_return text_plain(to_text(node_->get_uri().value_or(Bytes{})));
}

// Nothing is linked under this name yet, so there is no file to read or change, and PUT and POST
// create the child in the parent. The replace choice is handed on to the helpers and not tested
// here.
Deferred<Response> PlaceHolderNodeHandler::render(Request& req) {
  std::string t = get_t(req);
  ReplaceTarget target{parentnode_, name_, true};
  if (req.method == "PUT") {
    Overwrite replace = parse_replace_arg(get_arg(req, "replace", "true").value());
    // The body is stored as the complete file, so a partial upload is refused instead of being
    // saved as if it were whole.
    if (req.header("content-range")) throw WebError("Content-Range in PUT not yet supported", 501);
    if (t.empty()) return replace_me_with_a_child(req, client_, target, replace);
    if (t == "uri") return replace_me_with_a_childcap(req, client_, target, replace);
    throw WebError("PUT to a file: bad t=" + t, 400);
  }
  if (req.method == "POST") {
    bool replace = boolean_of_arg(get_arg(req, "replace", "true").value());
    if (t != "upload") throw WebError("POST to a file: bad t=" + t, 400);
    return handle_when_done(
        req,
        replace_me_with_a_formpost(req, client_, target, replace ? Overwrite::yes : Overwrite::no));
  }
  // Any other method, GET and DELETE included, needs an existing child.
  throw NoSuchChildError(name_);
}

// Each further segment gives a new handler for the same file with that segment as its name, so the
// last one wins: in /file/<cap>/@@named=/a.txt the name ends as "a.txt". No parent is passed on,
// as these segments are not directory entries.
Deferred<std::shared_ptr<Resource>> FileNodeDownloadHandler::get_dynamic_child(
    const std::string& segment, Request&) {
  return succeed(std::shared_ptr<Resource>(
      std::make_shared<FileNodeDownloadHandler>(client_, node_, nullptr, segment)));
}

}  // namespace merva::web
