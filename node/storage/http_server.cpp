// HTTPServer: the HTTPS storage protocol's routes (see http_server.hpp).
#include "node/storage/http_server.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "node/core/errors.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/storage/common.hpp"
#include "node/storage/http_schema.hpp"
#include "node/storage/server.hpp"
#include "node/util/base32.hpp"
#include "node/util/cbor.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/eventlogutil.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/log.hpp"

namespace merva::storage {
namespace {

// A request body kept in an unnamed file while it arrives, and read back
// through a read-only mapping: a body of any size allowed costs disk, not
// memory, until it has been decoded within the decoder's budget.
class Spool {
 public:
  // If this throws, the destructor does not run, but at the throw no descriptor is open, so
  // nothing is left behind.
  explicit Spool(const std::string& directory) {
    fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // A file system without unnamed files: a named one, removed at once.
      std::string path = directory + "/body-XXXXXX";
      // mkostemp writes the chosen name over the X characters in place, so path must be a writable
      // string, and the unlink that follows uses the real name. The open descriptor keeps the
      // file's data after the name is gone.
      fd_ = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "request body spool");
      ::unlink(path.c_str());
    }
  }
  ~Spool() {
    // size_ must still be the length that was mapped, so nothing may be appended once bytes() has
    // made the mapping.
    if (map_ != nullptr) ::munmap(map_, size_);
    ::close(fd_);
  }
  // A copy would close the same descriptor and unmap the same pages twice.
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // write() may take less than it was given, so the loop goes on with the rest: if 40000 of 65536
  // bytes are taken, the next round offers 25536. An interrupted call is repeated, and size_
  // counts only bytes actually written.
  void append(BytesView piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "request body spool");
      piece = piece.subspan(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
  }
  std::uint64_t size() const { return size_; }

  // The whole body; valid while the spool lives.
  BytesView bytes() {
    // mmap refuses a length of zero, so an empty body yields an empty view without a mapping.
    if (size_ == 0) return {};
    // The mapping is made on the first call and reused; its length is fixed then, so all appends
    // must come before it.
    if (map_ == nullptr) {
      void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (map == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "request body spool");
      }
      map_ = map;
    }
    return BytesView(static_cast<const std::uint8_t*>(map_), size_);
  }

 private:
  int fd_ = -1;
  void* map_ = nullptr;
  std::uint64_t size_ = 0;
};

constexpr std::string_view ACTION = "kestrovia:storage:http-server:handle-request";
constexpr std::string_view HTTP_SERVER_FACILITY = "merva.storage";

// Only the ends are trimmed. Blanks inside stay, and extract_secrets needs the one between kind
// and base64 text.
std::string strip(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return std::string(text);
}

HttpResponse status_only(unsigned status, std::string body = {}) {
  HttpResponse r;
  r.status = status;
  r.body = to_bytes(body);
  return r;
}

HttpResponse cbor_answer(unsigned status, const Value& value) {
  HttpResponse r;
  r.status = status;
  r.content_type = std::string(CBOR_MIME_TYPE);
  r.body = util::cbor::dumps(value);
  return r;
}

// Byte strings of an answer at least this long stay where they are.
constexpr std::size_t LARGE_ANSWER_STRING = 4096;

// A CBOR answer that may carry much data (a read vector's results): the
// encoding is written piecewise around the byte strings, which stay in
// `value`, so the answer never holds a second copy of the data it reads.
HttpResponse streamed_cbor_answer(unsigned status, Value value) {
  // The pieces are views into value and encoding, so all of it lives in one shared block that the
  // read callback keeps alive until the response is dropped.
  struct Answer {
    Value value;
    util::cbor::GatheredEncoding encoding;
    std::vector<std::uint64_t> starts;  // of each piece in the answer
    std::vector<BytesView> pieces;      // framing and strings, in order
  };
  auto answer = std::make_shared<Answer>();
  // The value must reach its final place before it is encoded, because the encoding refers to the
  // long strings inside it.
  answer->value = std::move(value);
  util::cbor::encode_gathered(answer->value, LARGE_ANSWER_STRING, answer->encoding);
  HttpResponse r;
  r.status = status;
  r.content_type = std::string(CBOR_MIME_TYPE);
  // Without long strings the encoding is already complete and goes out as an ordinary body with no
  // callback.
  if (answer->encoding.large.empty()) {
    r.body = std::move(answer->encoding.inline_bytes);
    return r;
  }
  const BytesView framing(answer->encoding.inline_bytes);
  std::uint64_t at = 0, total = 0;
  // Empty pieces are skipped, which keeps starts strictly increasing; the search in the read
  // callback counts on each start belonging to one piece.
  auto add = [&](BytesView piece) {
    if (piece.empty()) return;
    answer->starts.push_back(total);
    answer->pieces.push_back(piece);
    total += piece.size();
  };
  // An answer's strings are read from shares: in memory, never in a source.
  for (const auto& piece : answer->encoding.large) {
    // position is where the string belongs within the framing bytes. With 20 bytes of framing and
    // a 5000-byte string at position 12, the pieces are 12, 5000 and 8 bytes long, starting at 0,
    // 12 and 5012, for a total of 5020.
    add(framing.subspan(at, piece.position - at));
    add(piece.bytes);
    at = piece.position;
  }
  add(framing.subspan(at));
  r.stream_length = total;
  // Copies out just the requested window, and returns fewer bytes than asked when the answer ends
  // first. The offset must not exceed stream_length, or the subtraction that finds the place
  // within a piece would wrap.
  r.read = [answer](std::uint64_t offset, std::uint64_t length) {
    Bytes out;
    const auto& starts = answer->starts;
    // upper_bound gives the first piece starting after offset, so the one before it holds the
    // offset. With starts 0, 12 and 5012 and offset 100, it gives 2; the loop begins at piece 1,
    // 88 bytes in.
    auto i = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) -
                                      starts.begin());
    for (i = i == 0 ? 0 : i - 1; i < starts.size() && out.size() < length; ++i) {
      const BytesView piece = answer->pieces[i];
      // Only the first piece is entered in the middle; for later ones this comes to 0, because out
      // then ends exactly where the piece starts.
      const std::uint64_t from = offset + out.size() - starts[i];
      const std::uint64_t n = std::min<std::uint64_t>(piece.size() - from, length - out.size());
      out.insert(out.end(), piece.begin() + static_cast<std::ptrdiff_t>(from),
                 piece.begin() + static_cast<std::ptrdiff_t>(from + n));
    }
    return out;
  };
  return r;
}

// Builds a tagged set and not a plain list, because the share_set() schema that checks these
// answers refuses an array.
Value share_numbers_value(const auto& numbers) {
  Value::List items;
  for (auto n : numbers) items.emplace_back(static_cast<std::uint64_t>(n));
  return Value::set(std::move(items));
}

// 26 base32 characters that decode to 16 bytes; none otherwise (no route).
std::optional<Bytes> storage_index_param(std::string_view text) {
  // 26 base32 characters carry 130 bits, enough for the 128 of a 16-byte index. The alphabet is
  // checked before a2b is called, so a malformed segment means no route and not a decoding error.
  if (text.size() != 26) return std::nullopt;
  Bytes ascii = to_bytes(text);
  if (!util::could_be_base32_encoded(ascii)) return std::nullopt;
  Bytes si = util::a2b(ascii);
  if (si.size() != 16) return std::nullopt;
  return si;
}

// Decimal share number within 0..255; none otherwise (no route).
std::optional<unsigned> share_number_param(std::string_view text) {
  // Three digits at most keep n at 999 or below, so the sum cannot overflow. Leading zeros are
  // accepted ("007" is 7), and "300" is refused by the range test at the end.
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 255) return std::nullopt;
  return n;
}

// Range reads common to immutable and mutable shares.
HttpResponse read_range(const HttpRequest& request,
                        std::function<Bytes(std::uint64_t, std::uint64_t)> read,
                        std::uint64_t share_length) {
  // No share data is read here. The response only carries the callback and the window to stream,
  // and the callback is given offsets within the share, which is why stream_start is set for a
  // partial read.
  HttpResponse r;
  r.content_type = std::string(OCTET_STREAM_MIME_TYPE);
  r.read = std::move(read);
  auto range_header = request.header("Range");
  if (!range_header) {
    r.status = 200;
    r.stream_length = share_length;
    return r;
  }
  auto range = parse_range_header(*range_header);
  // A Range header that is present but not usable is an error, not a request for the whole share.
  // The callback is cleared so that nothing is streamed with the status.
  if (!range) {
    r.read = nullptr;
    r.status = 416;
    return r;
  }
  auto [start, end] = *range;
  // A range may run past the end and is cut there. For a 100-byte share, "bytes=90-199" becomes
  // [90, 100) and answers 206 with 10 bytes, while "bytes=100-199" becomes empty and answers 204.
  // The emptiness test must precede format_content_range, which needs end above start.
  end = std::min(end, share_length);
  if (start >= end) {
    r.read = nullptr;
    r.status = 204;
    return r;
  }
  r.status = 206;
  r.headers.emplace_back("Content-Range", format_content_range(start, end));
  r.stream_start = start;
  r.stream_length = end - start;
  return r;
}

// The set is ordered, so the same kinds give the same text whatever order the headers came in.
std::string join_kinds(const std::set<std::string>& kinds) {
  std::string out = "{";
  bool first = true;
  for (const auto& k : kinds) {
    out += (first ? "'" : ", '") + k + "'";
    first = false;
  }
  return out + "}";
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  // The first matching header wins; a route's secrets, which come in repeated headers, are fetched
  // with all() instead.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpRequest::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

// --- UploadsInProgress ---------------------------------------------------------

void UploadsInProgress::add_write_bucket(BytesView storage_index, unsigned share_number,
                                         Bytes upload_secret,
                                         std::shared_ptr<BucketWriter> bucket) {
  // The argument is only a view, so the index is copied to serve as a key that outlives the call.
  Bytes si(storage_index.begin(), storage_index.end());
  auto& entry = uploads_[si];
  // A writer replaced under the same share (never made by the storage server
  // while one is open) leaves the reverse index consistent.
  if (auto old = entry.shares.find(share_number); old != entry.shares.end()) {
    // Without this, the old writer's later close would find this share number through the reverse
    // index and remove the new writer.
    bucket_writers_.erase(old->second.get());
  }
  // The pointer is taken before the move below, which would leave bucket empty. It stays valid as
  // a key because entry.shares then owns the writer, and both entries are removed together.
  bucket_writers_[bucket.get()] = {si, share_number};
  entry.shares[share_number] = std::move(bucket);
  entry.upload_secrets[share_number] = std::move(upload_secret);
}

void UploadsInProgress::validate_upload_secret(BytesView storage_index, unsigned share_number,
                                               BytesView upload_secret) const {
  auto it = uploads_.find(storage_index);
  // An unknown upload or share passes silently: there is no secret to compare with, and
  // get_write_bucket reports the 404 itself.
  if (it == uploads_.end()) return;
  auto secret = it->second.upload_secrets.find(share_number);
  if (secret == it->second.upload_secrets.end()) return;
  if (!util::timing_safe_compare(secret->second, upload_secret)) throw HTTPError(401);
}

std::shared_ptr<BucketWriter> UploadsInProgress::get_write_bucket(BytesView storage_index,
                                                                  unsigned share_number,
                                                                  BytesView upload_secret) const {
  // The secret is checked before the writer is handed out, so a wrong secret for an open upload
  // gives 401, and only a missing upload gives 404. The shared pointer returned keeps the writer
  // alive while the caller waits for more of the body.
  validate_upload_secret(storage_index, share_number, upload_secret);
  auto it = uploads_.find(storage_index);
  if (it == uploads_.end()) throw HTTPError(404);
  auto writer = it->second.shares.find(share_number);
  if (writer == it->second.shares.end()) throw HTTPError(404);
  return writer->second;
}

void UploadsInProgress::remove_write_bucket(const BucketWriter& bucket) {
  auto it = bucket_writers_.find(&bucket);
  // A writer that was never registered, or was removed before, is ignored, so repeated calls do no
  // harm.
  if (it == bucket_writers_.end()) return;
  // Index and share number are copied out first, since erasing the entry destroys the originals.
  auto [si, shnum] = it->second;
  bucket_writers_.erase(it);
  auto entry = uploads_.find(si);
  if (entry == uploads_.end()) return;
  entry->second.shares.erase(shnum);
  entry->second.upload_secrets.erase(shnum);
  // Dropping the entry with its last share keeps uploads_ from growing with each storage index
  // ever written.
  if (entry->second.shares.empty()) uploads_.erase(entry);
}

// --- Secrets ---------------------------------------------------------------------

RequestSecrets extract_secrets(const std::vector<std::string>& header_values,
                               const std::vector<Secrets>& required) {
  // Parses each value as a kind, a blank and base64 text, then requires the kinds found to be
  // exactly those of the route: an extra secret is refused just like a missing one. Two headers of
  // the same kind are not an error; the later one replaces the earlier.
  RequestSecrets result;
  std::vector<std::string> stripped;
  for (const auto& v : header_values) stripped.push_back(strip(v));
  auto bad_values = [&] {
    std::string text = "[";
    for (std::size_t i = 0; i < stripped.size(); ++i) {
      text += (i ? ", '" : "'") + stripped[i] + "'";
    }
    return ClientSecretsException("Bad header value(s): " + text + "]");
  };
  for (const auto& value : stripped) {
    // The split is at the first blank and all the rest goes to the strict decoder, so a second
    // blank inside makes the value a bad one.
    auto blank = value.find(' ');
    if (blank == std::string::npos) throw bad_values();
    std::string kind_text = value.substr(0, blank);
    auto kind = secret_of_kind(kind_text);
    auto decoded = base64_decode(value.substr(blank + 1));
    if (!kind || !decoded) throw bad_values();
    if (decoded->empty()) throw ClientSecretsException("Failed to decode secret " + kind_text);
    // Only the two lease secrets have a fixed length; upload secrets and write enablers may have
    // any length above zero.
    if ((*kind == Secrets::LEASE_RENEW || *kind == Secrets::LEASE_CANCEL) &&
        decoded->size() != 32) {
      throw ClientSecretsException("Lease secrets must be 32 bytes long");
    }
    result[*kind] = std::move(*decoded);
  }
  // Kinds are compared by name so that the error can list both sides. A lease request with only
  // the renew secret reads: Expected {'lease-cancel-secret', 'lease-renew-secret'} in
  // X-Merva-Authorization headers, got {'lease-renew-secret'}.
  std::set<std::string> want, got;
  for (Secrets s : required) want.insert(std::string(secret_kind(s)));
  for (const auto& [s, _] : result) got.insert(std::string(secret_kind(s)));
  if (want != got) {
    throw ClientSecretsException("Expected " + join_kinds(want) +
                                 " in X-Merva-Authorization headers, got " + join_kinds(got));
  }
  return result;
}

// --- Routes ----------------------------------------------------------------------

enum class RouteId {
  version,
  allocate,
  write,
  abort,
  immutable_list,
  immutable_read,
  lease,
  immutable_corrupt,
  read_test_write,
  mutable_read,
  mutable_list,
  mutable_corrupt
};

// A path pattern of segments below /storage/v1/: literals, "SI" and "N".
struct HTTPServer::Route {
  // The method and pattern are views, which works because the table below fills them from string
  // literals.
  RouteId id;
  std::string_view method;
  std::vector<std::string_view> pattern;
  std::vector<Secrets> secrets;
  // Set for routes that answer in CBOR: only for these does handle() look at the Accept header and
  // possibly answer 406.
  bool cbor_answer;
};

namespace {

using S = Secrets;

const std::vector<HTTPServer::Route>& routes_table() {
  // The order of entries does not decide between "N" and a literal such as "shares", because
  // "shares" is not a share number and so fits only one of the two patterns. A new entry needs its
  // RouteId handled in dispatch().
  static const std::vector<HTTPServer::Route> table = {
      {RouteId::version, "GET", {"version"}, {}, true},
      {RouteId::allocate,
       "POST",
       {"immutable", "SI"},
       {S::LEASE_RENEW, S::LEASE_CANCEL, S::UPLOAD},
       true},
      {RouteId::write, "PATCH", {"immutable", "SI", "N"}, {S::UPLOAD}, true},
      {RouteId::abort, "PUT", {"immutable", "SI", "N", "abort"}, {S::UPLOAD}, false},
      {RouteId::immutable_list, "GET", {"immutable", "SI", "shares"}, {}, true},
      {RouteId::immutable_read, "GET", {"immutable", "SI", "N"}, {}, false},
      {RouteId::lease, "PUT", {"lease", "SI"}, {S::LEASE_RENEW, S::LEASE_CANCEL}, false},
      {RouteId::immutable_corrupt, "POST", {"immutable", "SI", "N", "corrupt"}, {}, false},
      {RouteId::read_test_write,
       "POST",
       {"mutable", "SI", "read-test-write"},
       {S::WRITE_ENABLER, S::LEASE_RENEW, S::LEASE_CANCEL},
       true},
      {RouteId::mutable_read, "GET", {"mutable", "SI", "N"}, {}, false},
      {RouteId::mutable_list, "GET", {"mutable", "SI", "shares"}, {}, true},
      {RouteId::mutable_corrupt, "POST", {"mutable", "SI", "N", "corrupt"}, {}, false},
  };
  return table;
}

// The parameters of a path that fits the pattern, in order; none otherwise.
std::optional<std::vector<std::string>> match(const std::vector<std::string_view>& pattern,
                                              const std::vector<std::string_view>& segments) {
  // The number of segments must be equal, so a trailing slash, which adds an empty segment, finds
  // no route.
  if (pattern.size() != segments.size()) return std::nullopt;
  std::vector<std::string> params;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "SI") {
      auto si = storage_index_param(segments[i]);
      if (!si) return std::nullopt;
      // The decoded 16 bytes travel in a string, not the base32 text; dispatch() turns them back
      // into Bytes.
      params.push_back(to_text(*si));
    } else if (pattern[i] == "N") {
      // The number is checked here but passed on as text. dispatch() parses it again and may
      // dereference the result because of this check.
      if (!share_number_param(segments[i])) return std::nullopt;
      params.emplace_back(segments[i]);
    } else if (pattern[i] != segments[i]) {
      return std::nullopt;
    }
  }
  return params;
}

}  // namespace

HTTPServer::HTTPServer(util::EventLoop& loop, std::shared_ptr<StorageServer> storage_server,
                       Bytes swissnum)
    : loop_(loop),
      storage_server_(std::move(storage_server)),
      swissnum_(std::move(swissnum)),
      expected_authorization_(swissnum_auth_header(swissnum_)),
      uploads_(std::make_shared<UploadsInProgress>()) {
  // The storage server keeps this handler and may outlive the HTTPServer. The weak pointer lets
  // the registry go with its owner, after which the handler does nothing.
  std::weak_ptr<UploadsInProgress> weak = uploads_;
  storage_server_->register_bucket_writer_close_handler([weak](BucketWriter& bw) {
    if (auto uploads = weak.lock()) uploads->remove_write_bucket(bw);
  });
}

HTTPServer::~HTTPServer() = default;

// The checks run in a fixed order: route, authorization, secrets, Accept, then the route's own
// work. An unknown path therefore answers 404 even without credentials. Failures are thrown and
// become a status in one place below. The request is held by value across the waits, but body is a
// reference and must outlive the returned Deferred.
Deferred<HttpResponse> HTTPServer::handle(HttpRequest request, RequestBody& body) {
  std::string path = request.target.substr(0, request.target.find('?'));
  util::Action action = util::start_action(ACTION, {{"method", request.method}, {"path", path}});
  util::AsyncActionContext context(action);
  HttpResponse response;
  try {
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    if (!rest.starts_with(STORAGE_ROUTE_PREFIX)) throw HTTPError(404);
    rest.remove_prefix(STORAGE_ROUTE_PREFIX.size());
    // Splits at each slash: "immutable/X/3" gives three segments. The last one has no slash after
    // it, and substr with npos takes all that is left.
    while (true) {
      auto slash = rest.find('/');
      segments.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    const Route* route = nullptr;
    std::vector<std::string> params;
    // Several routes share one path, such as GET and PATCH on a single immutable share, so the
    // loop goes on after a method mismatch. This flag then tells a wrong method (405) from an
    // unknown path (404).
    bool path_known = false;
    for (const Route& r : routes_table()) {
      auto m = match(r.pattern, segments);
      if (!m) continue;
      path_known = true;
      if (r.method == request.method) {
        route = &r;
        params = std::move(*m);
        break;
      }
    }
    if (!route) throw HTTPError(path_known ? 405 : 404);

    // Authorization: the first header, compared in constant time.
    std::string authorization = request.header("Authorization").value_or("");
    if (!is_valid_utf8(authorization)) throw HTTPError(400, "Bad Authorization header");
    // A missing header was replaced by an empty text, which fails here like any other wrong value
    // and gives 401.
    if (!util::timing_safe_compare(to_bytes(authorization), to_bytes(expected_authorization_))) {
      throw HTTPError(401, "Wrong Authorization header");
    }
    RequestSecrets secrets;
    try {
      secrets = extract_secrets(request.all(SECRET_HEADER), route->secrets);
    } catch (const ClientSecretsException& e) {
      throw HTTPError(400, e.what());
    }
    // A request without an Accept header counts as accepting CBOR. The test comes before dispatch,
    // so a request refused with 406 has changed nothing in the store.
    if (route->cbor_answer &&
        !accept_prefers(request.header("Accept").value_or(std::string(CBOR_MIME_TYPE)),
                        CBOR_MIME_TYPE)) {
      throw HTTPError(406);
    }
    // Waiting inside the try block brings exceptions thrown by the route's coroutine, also after
    // it was suspended, to the handlers below.
    response = co_await context.wait(
        dispatch(*route, request, std::move(params), std::move(secrets), body));
  } catch (const HTTPError& e) {
    response = status_only(e.code(), e.body());
  } catch (const CddlError& e) {
    // CddlError is itself a std::exception, so this handler must stay above the general one, or a
    // malformed body would be answered with 500.
    response = status_only(400, e.what());
  } catch (const BodyTooLarge&) {
    response = status_only(413);
  } catch (const ReadTooLargeError& e) {
    response = status_only(400, e.what());
  } catch (const std::exception& e) {
    // Peers get the status alone; the node's log keeps the reason.
    util::msg("https storage: request failed: %(why)s", {{"why", std::string(e.what())}},
              {.level = util::LogLevel::UNUSUAL, .facility = HTTP_SERVER_FACILITY});
    response = status_only(500);
  }
  // Reached for refused requests as well as served ones, so each action is finished with its
  // status. For a streamed answer this happens before the data is read.
  action.add_success_fields({{"response_code", response.status}});
  action.finish();
  co_return response;
}

// This is a plain function, not a coroutine: routes that need no body do their work at once and
// wrap the result with succeed(), the others return their own Deferred. An exception thrown
// directly from here still lands in handle(), which makes the call inside its try block.
Deferred<HttpResponse> HTTPServer::dispatch(const Route& route, const HttpRequest& request,
                                            std::vector<std::string> params, RequestSecrets secrets,
                                            RequestBody& body) {
  Bytes si = params.empty() ? Bytes() : to_bytes(params[0]);
  // Routes without an "N" segment get 0 here and do not use it.
  unsigned shnum = params.size() > 1 ? *share_number_param(params[1]) : 0;
  StorageServer& ss = *storage_server_;
  switch (route.id) {
    case RouteId::version: {
      Value version = ss.get_version();
      const Value& storage = version.at(Value(storage_protocol_v1()));
      // Copies only the keys that the get_version() schema allows; it describes closed maps, so
      // passing on the storage server's whole answer could make it invalid.
      ValueMap numbers;
      for (std::string_view key :
           {"maximum-immutable-share-size", "maximum-mutable-share-size", "available-space"}) {
        numbers.insert(Value(to_bytes(key)), storage.at(Value(to_bytes(key))));
      }
      Value reduced = Value::map({{Value(storage_protocol_v1()), Value(std::move(numbers))},
                                  {Value(to_bytes("application-version")),
                                   version.at(Value(to_bytes("application-version")))}});
      return succeed(cbor_answer(200, reduced));
    }
    case RouteId::allocate:
      return allocate(request, std::move(si), std::move(secrets), body);
    case RouteId::write:
      return write_share_data(request, std::move(si), shnum, std::move(secrets), body);
    case RouteId::abort:
      return succeed(abort_upload(std::move(si), shnum, secrets));
    case RouteId::immutable_list: {
      std::set<unsigned> numbers;
      for (const auto& [n, _] : ss.get_buckets(si)) numbers.insert(n);
      return succeed(cbor_answer(200, share_numbers_value(numbers)));
    }
    case RouteId::immutable_read:
      return succeed(read_share(request, std::move(si), shnum, false));
    case RouteId::lease:
      // The existence test comes first so that a lease request for an index without shares is
      // answered 404 and not 204.
      if (ss.get_shares(si).empty()) return succeed(status_only(404));
      ss.add_lease(si, secrets.at(Secrets::LEASE_RENEW), secrets.at(Secrets::LEASE_CANCEL));
      return succeed(status_only(204));
    case RouteId::immutable_corrupt:
      return advise_corrupt(request, std::move(si), shnum, false, body);
    case RouteId::read_test_write:
      return read_test_write(request, std::move(si), std::move(secrets), body);
    case RouteId::mutable_read:
      return succeed(read_share(request, std::move(si), shnum, true));
    case RouteId::mutable_list:
      return succeed(cbor_answer(200, share_numbers_value(ss.enumerate_mutable_shares(si))));
    case RouteId::mutable_corrupt:
      return advise_corrupt(request, std::move(si), shnum, true, body);
  }
  return succeed(status_only(404));
}

Deferred<Value> HTTPServer::read_encoded(const HttpRequest& request, RequestBody& body,
                                         const Cddl& schema, std::uint64_t max_size) {
  // A missing Content-Type is accepted and the body treated as CBOR; only a different type is
  // refused. Parameters after the type are ignored.
  if (auto type = request.header("Content-Type");
      type && get_content_type(*type) != CBOR_MIME_TYPE) {
    throw HTTPError(415);
  }
  auto length = body.content_length();
  // A declared length above the limit is refused before any of the body is read.
  if (length && *length > max_size) throw BodyTooLarge("");
  // A body stays in memory when either the route's limit or the declared length is small enough.
  // One without a declared length on a route with a larger limit goes to the spool, since its size
  // is not known in advance.
  if (max_size <= IN_MEMORY_BODY_SIZE || (length && *length <= IN_MEMORY_BODY_SIZE)) {
    Bytes data = co_await body.read_all(std::min(max_size, IN_MEMORY_BODY_SIZE));
    // Decoding runs on the CPU pool so that it does not hold up the loop. Only the schema's
    // address is captured, so the schema must outlive the job, which the static ones in schemas
    // do.
    Value value = co_await util::defer_to_thread(
        [schema = &schema](Bytes cbor) { return decode_and_validate(cbor, *schema); },
        std::move(data));
    co_return value;
  }
  auto spool = std::make_shared<Spool>(storage_server_->storedir());
  while (true) {
    Bytes piece = co_await body.read_some(SPOOL_PIECE_SIZE);
    if (piece.empty()) break;
    // Tested before the piece is written, so the file never exceeds max_size. This is what limits
    // a body that declared no length.
    if (spool->size() + piece.size() > max_size) throw BodyTooLarge("request body too large");
    spool->append(piece);
  }
  // The spool moves to the pool thread together with the job, so mapping the file and reading its
  // pages also happen off the loop.
  Value value = co_await util::defer_to_thread(
      [schema = &schema](std::shared_ptr<Spool> spool) {
        return decode_and_validate(spool->bytes(), *schema);
      },
      std::move(spool));
  co_return value;
}

Deferred<HttpResponse> HTTPServer::allocate(const HttpRequest& request, Bytes si,
                                            RequestSecrets secrets, RequestBody& body) {
  Value info =
      co_await read_encoded(request, body, schemas::allocate_buckets(), ALLOCATE_BODY_LIMIT);
  std::set<std::int64_t> wanted;
  for (const Value& n : info.at("share-numbers").items()) wanted.insert(n.as_int64());
  auto result = storage_server_->allocate_buckets(si, secrets.at(Secrets::LEASE_RENEW),
                                                  secrets.at(Secrets::LEASE_CANCEL), wanted,
                                                  info.at("allocated-size").as_uint64());
  // There is no wait between the allocation and these registrations, so no other request on the
  // loop can run in between and find a new writer without its upload secret. All writers of one
  // request share the same secret.
  std::set<unsigned> allocated;
  for (auto& [shnum, writer] : result.allocated) {
    uploads_->add_write_bucket(si, shnum, secrets.at(Secrets::UPLOAD), writer);
    allocated.insert(shnum);
  }
  co_return cbor_answer(200, Value::map({{"already-have", share_numbers_value(result.alreadygot)},
                                         {"allocated", share_numbers_value(allocated)}}));
}

Deferred<HttpResponse> HTTPServer::write_share_data(const HttpRequest& request, Bytes si,
                                                    unsigned shnum, RequestSecrets secrets,
                                                    RequestBody& body) {
  auto content_range = request.header("Content-Range");
  // A missing and a malformed Content-Range are treated alike: 416, with the body left unread.
  auto range = content_range ? parse_content_range(*content_range) : std::nullopt;
  if (!range) co_return status_only(416);
  auto writer = uploads_->get_write_bucket(si, shnum, secrets.at(Secrets::UPLOAD));
  std::uint64_t offset = range->first;
  std::uint64_t left = range->second - range->first;
  bool finished = false;
  while (left > 0) {
    Bytes piece = co_await body.read_some(std::min(left, WRITE_PIECE_SIZE));
    // Ends as a 500 in handle(). Pieces that arrived earlier have already been given to the writer
    // and are not taken back here.
    if (piece.empty()) throw std::runtime_error("share write: the body is shorter than its range");
    if (piece.size() > left) piece.resize(left);
    // The writer may have been aborted (idle timeout, node stopping) while
    // the body was read.
    if (writer->closed()) throw HTTPError(404);
    try {
      // Each write overwrites finished, so after the loop it tells whether the last piece
      // completed the share.
      finished = writer->write(offset, piece);
    } catch (const ConflictingWriteError&) {
      co_return status_only(409);
    }
    offset += piece.size();
    left -= piece.size();
  }
  // The ranges are collected while the writer is still open, before a finished upload is closed
  // below.
  Value::List required;
  for (auto [begin, end] : writer->required_ranges()) {
    required.push_back(Value::map({{"begin", Value(begin)}, {"end", Value(end)}}));
  }
  // Closing runs the handler registered in the constructor, which drops the upload from uploads_.
  // The local shared pointer keeps the writer alive through that, and a later write to the same
  // share finds no upload and gets 404.
  if (finished) writer->close();
  co_return cbor_answer(finished ? 201 : 200,
                        Value::map({{"required", Value::list(std::move(required))}}));
}

HttpResponse HTTPServer::abort_upload(Bytes si, unsigned shnum, const RequestSecrets& secrets) {
  // A finished upload is no longer registered, so the lookup fails with 404 for it just as for one
  // that never existed. The store then tells them apart: 405 if the share is there, 404 if not. A
  // wrong secret (401) is passed on.
  std::shared_ptr<BucketWriter> writer;
  try {
    writer = uploads_->get_write_bucket(si, shnum, secrets.at(Secrets::UPLOAD));
  } catch (const HTTPError& e) {
    if (e.code() != 404) throw;
    // Completed already: the share is stored.
    return status_only(storage_server_->get_buckets(si).contains(shnum) ? 405 : 404);
  }
  writer->abort();
  return status_only(200);
}

HttpResponse HTTPServer::read_share(const HttpRequest& request, Bytes si, unsigned shnum,
                                    bool is_mutable) {
  auto not_found = [] {
    HttpResponse r = status_only(404);
    r.content_type = std::string(OCTET_STREAM_MIME_TYPE);
    return r;
  };
  if (!is_mutable) {
    auto buckets = storage_server_->get_buckets(si);
    auto it = buckets.find(shnum);
    if (it == buckets.end()) return not_found();
    // The callback keeps its own reference to the reader, because the data is read after this
    // function has returned and the local map is gone.
    std::shared_ptr<BucketReader> reader = it->second;
    return read_range(
        request, [reader](std::uint64_t o, std::uint64_t n) { return reader->read(o, n); },
        reader->get_length());
  }
  std::uint64_t length;
  // The length is needed for the headers, and asking for it first also turns a missing share, or
  // one in an unknown container format, into a 404 before any streaming begins.
  try {
    length = storage_server_->get_mutable_share_length(si, shnum);
  } catch (const LookupError&) {
    return not_found();
  } catch (const UnknownContainerVersionError&) {
    return not_found();
  }
  // A response still being streamed does not keep the storage server alive. If the server, or the
  // share, is gone by the time of a read, the callback returns no bytes.
  std::weak_ptr<StorageServer> weak = storage_server_;
  return read_range(
      request,
      [weak, si, shnum](std::uint64_t o, std::uint64_t n) -> Bytes {
        auto ss = weak.lock();
        if (!ss) return {};
        // One share and one range are asked for, so the answer holds at most one entry, whose
        // first element is the data.
        auto data = ss->slot_readv(si, {static_cast<std::int64_t>(shnum)}, {{o, n}});
        auto it = data.find(shnum);
        if (it == data.end() || it->second.empty()) return {};
        return std::move(it->second.front());
      },
      length);
}

Deferred<HttpResponse> HTTPServer::advise_corrupt(const HttpRequest& request, Bytes si,
                                                  unsigned shnum, bool is_mutable,
                                                  RequestBody& body) {
  // The share is looked up before the body is read, so a report about an unknown share costs only
  // a 404. For an immutable share the reader found here is held across the wait and used
  // afterwards; a mutable one is named again by index and number.
  std::shared_ptr<BucketReader> reader;
  if (is_mutable) {
    bool present = false;
    for (const auto& [n, _] : storage_server_->get_shares(si)) present = present || n == shnum;
    if (!present) co_return status_only(404);
  } else {
    auto buckets = storage_server_->get_buckets(si);
    auto it = buckets.find(shnum);
    if (it == buckets.end()) co_return status_only(404);
    reader = it->second;
  }
  Value info =
      co_await read_encoded(request, body, schemas::advise_corrupt_share(), ADVISORY_BODY_LIMIT);
  Bytes reason = to_bytes(info.at("reason").as_text());
  if (is_mutable) {
    storage_server_->advise_corrupt_share(to_bytes("mutable"), si, shnum, reason);
  } else {
    reader->advise_corrupt_share(reason);
  }
  co_return status_only(200);
}

Deferred<HttpResponse> HTTPServer::read_test_write(const HttpRequest& request, Bytes si,
                                                   RequestSecrets secrets, RequestBody& body) {
  Value info = co_await read_encoded(request, body, schemas::mutable_read_test_write(),
                                     READ_TEST_WRITE_BODY_LIMIT);
  // Translates the validated body into the storage server's own vectors. The schema has already
  // fixed the required keys, the kinds and the range of share numbers, so the accessors below need
  // no checks.
  std::map<std::int64_t, SlotTestAndWriteVectors> vectors;
  for (const auto& [key, value] : info.at("test-write-vectors").as_map()) {
    SlotTestAndWriteVectors v;
    for (const Value& t : value.at("test").items()) {
      TestVectorElement element;
      element.offset = t.at("offset").as_uint64();
      element.length = t.at("size").as_uint64();
      // The request format has no operator field, so each test is an equality test against the
      // specimen.
      element.op = to_bytes("eq");
      element.specimen = t.at("specimen").as_bytes();
      v.test.push_back(std::move(element));
    }
    for (const Value& w : value.at("write").items()) {
      v.write.emplace_back(w.at("offset").as_uint64(), w.at("data").as_bytes());
    }
    const Value& new_length = value.at("new-length");
    // A null leaves the field unset, which is different from a new length of 0.
    if (!new_length.is_none()) v.new_length = new_length.as_uint64();
    vectors.emplace(key.as_int64(), std::move(v));
  }
  ReadVector read_vector;
  for (const Value& r : info.at("read-vector").items()) {
    read_vector.emplace_back(r.at("offset").as_uint64(), r.at("size").as_uint64());
  }
  SlotSecrets slot_secrets{secrets.at(Secrets::WRITE_ENABLER), secrets.at(Secrets::LEASE_RENEW),
                           secrets.at(Secrets::LEASE_CANCEL)};
  std::pair<bool, std::map<unsigned, std::vector<Bytes>>> result;
  try {
    result =
        storage_server_->slot_testv_and_readv_and_writev(si, slot_secrets, vectors, read_vector);
  } catch (const BadWriteEnablerError&) {
    co_return status_only(401);
  }
  // Failed tests are not an HTTP error: the answer is still 200, with success set to false and
  // whatever read data the storage server returned.
  ValueMap data;
  for (auto& [shnum, reads] : result.second) {
    Value::List items;
    for (auto& r : reads) items.emplace_back(std::move(r));
    data.insert(Value(static_cast<std::uint64_t>(shnum)), Value::list(std::move(items)));
  }
  // Built by moves: an initializer list would copy the data.
  ValueMap answer;
  answer.insert(Value("success"), Value(result.first));
  answer.insert(Value("data"), Value(std::move(data)));
  // The value is moved in, and long strings are later streamed from it, so the data read from the
  // shares is not duplicated into a complete body first.
  co_return streamed_cbor_answer(200, Value(std::move(answer)));
}

}  // namespace merva::storage
