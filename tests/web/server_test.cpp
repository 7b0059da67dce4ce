// The gateway's HTTP transport on a real loopback socket: security headers,
// body spooling and observing, forms, streamed answers that fail or have no length, idle limits,
// the static directory's containment and the access log.
#include "node/web/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "node/core/errors.hpp"
#include "node/util/eventlogutil.hpp"
#include "node/util/log.hpp"
#include "node/web/body_queue.hpp"
#include "node/web/common.hpp"
#include "node/web/static_files.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/http_fetch.hpp"

namespace merva::web {
namespace {

using tests::http_fetch;
using tests::http_get;
using tests::HttpRequestSpec;
using tests::HttpResult;

// Renders a fixed function of the request.
class FnResource final : public Resource {
 public:
  explicit FnResource(std::function<Deferred<Response>(Request&)> fn) : fn_(std::move(fn)) {}
  Deferred<Response> render(Request& req) override { return fn_(req); }

 private:
  std::function<Deferred<Response>(Request&)> fn_;
};

// Keeps every body piece it is shown, in order, and what it was made for;
// takes `pause` over each piece, as a slow observer would.
class RecordingObserver final : public BodyObserver {
 public:
  // The observing thread is blocked for `pause` before the piece is recorded.
  // `ObservedResource::render` reads `seen` without a lock, so it relies on the last call having
  // ended before the request is rendered.
  void observe(BytesView piece) noexcept override {
    std::this_thread::sleep_for(pause);
    seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  std::chrono::milliseconds pause{0};
  // Empty when the request announced no length, as a chunked one does; `render` then prints
  // "none".
  std::optional<std::uint64_t> declared;
  std::string rest;
  std::string seen;
};

// Asks to see its bodies as they arrive and answers what was seen: the
// declared length, the path still to walk when it was asked, and whether
// the bytes seen are the body. Its dynamic children are of its own kind.
class ObservedResource final : public Resource {
 public:
  explicit ObservedResource(std::chrono::milliseconds pause = {}) : pause_(pause) {}
  // Each segment of `rest` is joined with a leading slash, so {"a", "b"} gives "/a/b" and an empty
  // rest gives "". The observer returned here comes back to `render` as `req.body_observer`.
  std::shared_ptr<BodyObserver> observe_body(const Request&, std::span<const std::string> rest,
                                             std::optional<std::uint64_t> declared) override {
    auto observer = std::make_shared<RecordingObserver>();
    observer->pause = pause_;
    observer->declared = declared;
    for (const std::string& segment : rest) observer->rest += "/" + segment;
    return observer;
  }
  // The child has no pause and makes no observer for this request, because the body was already
  // observed through its parent. Its `render` finds the parent's observer in the request, which is
  // why "/observed/a/b" can still report a rest.
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string&, Request&) override {
    return succeed(std::shared_ptr<Resource>(std::make_shared<ObservedResource>()));
  }
  Deferred<Response> render(Request& req) override {
    // The cast gives null both when the request has no observer and when it has one of another
    // type; either way the answer is "not observed".
    auto observer = std::dynamic_pointer_cast<RecordingObserver>(req.body_observer);
    if (!observer) return succeed(text_plain("not observed"));
    std::string declared = observer->declared ? std::to_string(*observer->declared) : "none";
    // The spooled body is read back and compared with the pieces in the order they were shown, so
    // a lost, repeated or swapped piece gives "differs". The 16 MiB bound is far above the 2 MiB
    // or so that the tests send.
    bool intact = observer->seen == req.body->read_all(16 << 20);
    return succeed(text_plain("declared " + declared + " rest '" + observer->rest + "'" +
                              (intact ? " intact" : " differs")));
  }

 private:
  std::chrono::milliseconds pause_;
};

// Answers "/" itself; every other path the tests use is hung below it with `put_child` in
// `SiteTest::SetUp`.
class TestRoot final : public Resource {
 public:
  Deferred<Response> render(Request&) override { return succeed(text_plain("root")); }
};

// A streamed answer of `size` bytes whose stream fails after `fail_after`.
Response failing_stream(std::uint64_t size, std::uint64_t fail_after, std::exception_ptr failure) {
  Response response;
  response.content_length = size;
  // A coroutine lambda reads its captures through the closure object and not from its own frame,
  // so `response.stream` has to stay alive until the Deferred it returned is done. The same holds
  // for the other streams below that capture values.
  response.stream = [fail_after, failure](BodyWriter& writer) -> Deferred<void> {
    // The write is awaited before the failure is raised, so the error comes after the bytes were
    // handed on. With `fail_after` 0 nothing is written and the failure is the first thing the
    // server learns from the stream.
    if (fail_after > 0) co_await writer.write(Bytes(fail_after, 'x'));
    std::rethrow_exception(failure);
  };
  return response;
}

// A streamed answer announcing `length` bytes that writes `pieces` (their
// sizes) of 'y'.
Response pieces_stream(std::uint64_t length, std::vector<std::size_t> pieces) {
  Response response;
  response.content_length = length;
  response.stream = [pieces = std::move(pieces)](BodyWriter& writer) -> Deferred<void> {
    for (std::size_t size : pieces) co_await writer.write(Bytes(size, 'y'));
  };
  return response;
}

// Bytes that each tell where they lie.
Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  // The term i * 7 alone repeats every 256 bytes; i / 251 shifts each repetition. Byte 0 is 0,
  // byte 256 is (1792 + 1) % 256 = 1, and byte 1048576, the first of a second 1 MiB piece, is 4177
  // % 256 = 81.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
  return bytes;
}

// A streamed answer of `size` patterned bytes, handed on as views of one
// buffer, `piece` bytes each, through a queue as a file read hands them.
// One piece of `piece` bytes sent `count` times: a body far larger than
// any socket buffer, at the memory cost of one piece.
Response repeated_piece_stream(std::size_t piece, std::size_t count) {
  Response response;
  response.content_length = piece * count;
  response.stream = [piece, count](BodyWriter& writer) -> Deferred<void> {
    // The buffer is shared and const because many queued views may point into it at the same time;
    // nobody may change it while the queue still holds one of them.
    auto one = std::make_shared<const Bytes>(patterned(piece));
    auto queue = std::make_shared<BodyQueue>(writer, 4 * piece);
    for (std::size_t i = 0; i < count; ++i) {
      // A view owns nothing, so the shared pointer to its buffer goes along with every piece.
      // Without an owner the bytes would be gone once this coroutine ended.
      queue->write_shared(BytesView(*one), one);
      // Waiting here holds the loop back when the client reads slowly. Without it all `count`
      // pieces would be queued at once, whatever limit the queue was given.
      if (queue->over_limit()) co_await queue->room();
    }
    // Returning from the coroutine ends the stream, so it first waits for the queue to hand on
    // what it still holds.
    co_await queue->drained();
  };
  return response;
}

// Unlike `repeated_piece_stream`, the whole body is built first and each piece is a view of a
// different part of it, so the receiver can check the order of the pieces. `piece` must not be 0,
// or the loop would never advance.
Response shared_pieces_stream(std::size_t size, std::size_t piece) {
  Response response;
  response.content_length = size;
  response.stream = [size, piece](BodyWriter& writer) -> Deferred<void> {
    auto all = std::make_shared<const Bytes>(patterned(size));
    auto queue = std::make_shared<BodyQueue>(writer, 4 * piece);
    for (std::size_t at = 0; at < size; at += piece) {
      // The last view is cut to what is left. For (3 << 20) + 5 bytes in pieces of 1 MiB the views
      // start at 0, 1, 2 and 3 MiB, and the last one holds 5 bytes.
      queue->write_shared(BytesView(*all).subspan(at, std::min(piece, size - at)), all);
      if (queue->over_limit()) co_await queue->room();
    }
    co_await queue->drained();
  };
  return response;
}

// Runs a real site on `loop` for each test. The test clients use blocking sockets, so they go
// through `tests::on_thread` together with the loop: a blocking read made directly on the thread
// that has to run the loop would wait for an answer nobody could send.
class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "tmp");
    // Reports how the request was stored and parsed: "memory" or "file", the body size, then one
    // "name=value;" per field, or "name=file:filename:size;" for a file part. Without fields the
    // text still ends in a space, as in "memory 3 ", and the expected strings below carry it.
    root->put_child("echo", std::make_shared<FnResource>([](Request& req) {
                      std::string fields;
                      if (req.fields) {
                        for (const auto& [name, field] : *req.fields) {
                          fields += name + "=" +
                                    (field.file ? "file:" + field.filename.value_or("") + ":" +
                                                      std::to_string(field.file->size())
                                                : field.value) +
                                    ";";
                        }
                      }
                      return succeed(text_plain((req.body->spooled() ? "file " : "memory ") +
                                                std::to_string(req.body->size()) + " " + fields));
                    }));
    root->put_child("mirror", std::make_shared<FnResource>([](Request& req) {
                      return succeed(text_plain(req.body->read_all(16 << 20)));
                    }));
    // Announces 100000 bytes and fails after 4000, when the header can no longer be taken back.
    root->put_child("fail-after", std::make_shared<FnResource>([](Request&) {
                      return succeed(failing_stream(
                          100000, 4000, std::make_exception_ptr(std::runtime_error("lost"))));
                    }));
    root->put_child("one-piece", std::make_shared<FnResource>([](Request&) {
                      return succeed(pieces_stream(5000, {5000}));
                    }));
    root->put_child("three-pieces", std::make_shared<FnResource>([](Request&) {
                      return succeed(pieces_stream(5000, {1000, 2000, 2000}));
                    }));
    // The first piece already fills the announced 5000 bytes; the second is the one byte too many.
    root->put_child("past-length", std::make_shared<FnResource>([](Request&) {
                      return succeed(pieces_stream(5000, {5000, 1}));
                    }));
    // Bodies of many pieces.
    root->put_child("large", std::make_shared<FnResource>([](Request&) {
                      return succeed(shared_pieces_stream((3 << 20) + 5, 1 << 20));
                    }));
    // 1024 pieces of 1 MiB make 1 GiB, more than the kernel buffers between the two ends are
    // expected to take while the client reads nothing.
    root->put_child("huge", std::make_shared<FnResource>([](Request&) {
                      return succeed(repeated_piece_stream(1 << 20, 1024));
                    }));
    root->put_child("large-fail-after", std::make_shared<FnResource>([](Request&) {
                      return succeed(failing_stream(
                          4 << 20, 2 << 20, std::make_exception_ptr(std::runtime_error("lost"))));
                    }));
    // Fails before its first write, so the server is still free to send a different status and
    // body.
    root->put_child("fail-before", std::make_shared<FnResource>([](Request&) {
                      return succeed(failing_stream(
                          100000, 0, std::make_exception_ptr(NoSharesError("none found"))));
                    }));
    // 200 lines through a queue that holds little, waiting for room.
    root->put_child("lines", std::make_shared<FnResource>([](Request&) {
                      // No `content_length` is set, so the server has to find another way to mark
                      // the end of the body: chunks, or the end of the connection.
                      Response response;
                      response.stream = [](BodyWriter& writer) -> Deferred<void> {
                        auto queue = std::make_shared<BodyQueue>(writer, 64);
                        for (int i = 0; i < 200; ++i) {
                          queue->write(to_bytes("line " + std::to_string(i) + "\n"));
                          if (queue->over_limit()) co_await queue->room();
                        }
                        co_await queue->drained();
                      };
                      return succeed(std::move(response));
                    }));
    // Throws straight out of the render call instead of returning a failed Deferred, so the server
    // must handle both ways of failing. The return type is spelled out because the body has no
    // return statement to deduce it from.
    root->put_child("boom", std::make_shared<FnResource>([](Request&) -> Deferred<Response> {
                      throw std::runtime_error("unexpected");
                    }));
    // Never answers by itself; tells when it was cancelled.
    root->put_child("hang", std::make_shared<FnResource>([this](Request&) {
                      // Held, as a producer holds what it will fire.
                      hang_pending = Deferred<Response>(
                          [this](Deferred<Response>&) { hang_cancelled.callback(); });
                      // No result is ever given to it. Cancelling it runs the function above,
                      // which fires `hang_cancelled`, and that is what the cancellation test waits
                      // for.
                      return hang_pending;
                    }));
    // How many descriptors the process holds while it renders.
    root->put_child("fds", std::make_shared<FnResource>([](Request&) {
                      // The directory iterator has a descriptor of its own open while it counts.
                      // Each answer includes it, so it drops out when two answers are compared.
                      // /proc/self/fd exists on Linux.
                      std::size_t open = 0;
                      for ([[maybe_unused]] const auto& entry :
                           std::filesystem::directory_iterator("/proc/self/fd")) {
                        ++open;
                      }
                      return succeed(text_plain(std::to_string(open)));
                    }));
    // The directory does not exist yet; only the static test creates it, after the site has
    // started. Making the resource must therefore not depend on finding it.
    root->put_child("static", make_static_directory((dir / "static").string()));
    root->put_child("observed", std::make_shared<ObservedResource>());
    // Past the idle limit over each piece.
    root->put_child("slowly-observed",
                    std::make_shared<ObservedResource>(std::chrono::milliseconds(1300)));
    site = std::make_unique<MervaNUSKSite>(loop, anonymous_tempfile_factory((dir / "tmp").string()),
                                           root, options);
    // Port 0 lets the system choose a free port, so tests can run side by side; the number it
    // chose comes back and is what every client connects to.
    port = site->listen("127.0.0.1", 0);
  }
  // A test may have stopped the site already, as the Unix socket test does, so `stop` has to bear
  // being called twice.
  void TearDown() override { site->stop(); }

  HttpResult fetch(HttpRequestSpec spec) {
    return tests::on_thread(loop, [&] { return http_fetch(port, spec); });
  }
  // The braces fill the request in order: method, target, extra headers, body, and whether the
  // body is sent chunked.
  HttpResult get(std::string target) { return fetch({"GET", std::move(target), {}, {}, false}); }

  // Declaration order matters from here on: `dir` is initialised from `tmp`, and `site` comes
  // after `loop`, `root` and `options`, so it is destroyed before them.
  tests::TempDir tmp;
  std::filesystem::path dir{tmp.path()};
  util::EventLoop loop;
  std::shared_ptr<TestRoot> root = std::make_shared<TestRoot>();
  // Read when `SetUp` builds the site, so a derived fixture has to change it in its constructor; a
  // change made in a test body comes too late.
  SiteOptions options{.idle_timeout = 1.0, .header_limit = 16384};
  std::unique_ptr<MervaNUSKSite> site;
  std::uint16_t port = 0;
  Deferred<void> hang_cancelled;
  Deferred<Response> hang_pending;
};

// Sends `raw` on a new connection and reads until the server closes it.
std::string send_and_read_all(std::uint16_t port, const std::string& raw) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  // A failed write leaves `ec` set, so the read loop is skipped and the result is empty. While
  // reading, any error ends the loop, be it a normal end or a reset, and what arrived before it is
  // kept.
  asio::write(socket, asio::buffer(raw), ec);
  std::string all;
  char buf[4096];
  while (!ec) all.append(buf, socket.read_some(asio::buffer(buf), ec));
  return all;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" is found three
  // times in "aaaa". The texts searched for here start with "HTTP/1.1" or a blank line and cannot
  // overlap themselves.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A site with small limits, so each is reached at once.
class LimitedSiteTest : public SiteTest {
 protected:
  // gtest constructs the fixture before it calls `SetUp`, so the site is built with these values.
  LimitedSiteTest() {
    // Longer than in the base fixture, so that a connection cut within a second or so was cut by
    // the rate and not by the idle limit.
    options.idle_timeout = 5;
    options.max_connections = 2;
    options.min_body_rate = 1000;
    options.body_grace = 0.5;
  }
};

TEST_F(SiteTest, EveryAnswerCarriesTheSecurityHeaders) {
  // Four ways an answer comes about: a normal render, a path with no resource, a render that
  // throws, and a stream that fails before its first byte.
  for (const char* target : {"/", "/nowhere", "/boom", "/fail-before"}) {
    HttpResult r = get(target);
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << target;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << target;
  }
  EXPECT_EQ(get("/nowhere").status, 404u);
  EXPECT_EQ(get("/boom").status, 500u);
}

TEST_F(SiteTest, BodiesFromOneMebibyteAndChunkedBodiesGoToATemporaryFile) {
  // 1048576 is 1 << 20. One byte less stays in memory, exactly that many go to a file.
  EXPECT_EQ(fetch({"PUT", "/echo", {}, std::string(1048575, 'a'), false}).body, "memory 1048575 ");
  EXPECT_EQ(fetch({"PUT", "/echo", {}, std::string(1048576, 'a'), false}).body, "file 1048576 ");
  EXPECT_EQ(fetch({"PUT", "/echo", {}, std::string(2000000, 'b'), true}).body, "file 2000000 ");
  // curl's way: the body follows only after "100 Continue".
  EXPECT_EQ(
      fetch({"PUT", "/echo", {{"Expect", "100-continue"}}, std::string(300, 'c'), false}).body,
      "memory 300 ");
}

TEST_F(SiteTest, LargeBodiesArriveIntactInEitherFraming) {
  // Several read pieces and a partial last one, every byte told apart by
  // its position, so a piece lost, repeated or misplaced shows.
  std::string body(3 * 1048576 + 12345, '\0');
  // The low byte of i * 7919 repeats every 256 bytes, and i / 65536 adds one for each 64 KiB: byte
  // 0 is 0 and byte 65536 is 1. Blocks that were swapped therefore do not compare equal.
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 7919 + i / 65536) & 0xff);
  }
  for (bool chunked : {false, true}) {
    HttpResult r = fetch({"PUT", "/mirror", {}, body, chunked});
    EXPECT_EQ(r.status, 200u) << chunked;
    EXPECT_EQ(r.body.size(), body.size()) << chunked;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies of 3 MB when they
    // differ.
    EXPECT_TRUE(r.body == body) << chunked;
  }
}

TEST_F(SiteTest, AResourceSeesItsSpooledBodyWhileItArrives) {
  // 2 * 1048576 + 777 = 2097929, the declared length in the expected answers.
  std::string body(2 * 1048576 + 777, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 31 + i / 4096) & 0xff);
  }
  struct Case {
    const char* target;
    std::size_t size;
    bool chunked;
    const char* answer;
  };
  const Case cases[] = {
      {"/observed", body.size(), false, "declared 2097929 rest '' intact"},
      {"/observed", body.size(), true, "declared none rest '' intact"},
      {"/observed", 1048576, false, "declared 1048576 rest '' intact"},
      // Held in memory: read at once, nothing to overlap.
      {"/observed", 1048575, false, "not observed"},
      // Dynamic children are found by the walk after the body: the last
      // fixed step is asked, with the rest of the path.
      {"/observed/a/b", body.size(), false, "declared 2097929 rest '/a/b' intact"},
      {"/echo", body.size(), false, "file 2097929 "},
  };
  for (const Case& c : cases) {
    // Each case sends the first `size` bytes of the same patterned body, so 1048576 and 1048575
    // lie on either side of the limit for spooling.
    HttpResult r = fetch({"PUT", c.target, {}, body.substr(0, c.size), c.chunked});
    EXPECT_EQ(r.status, 200u) << c.target << " " << c.size;
    EXPECT_EQ(r.body, c.answer) << c.target << " " << c.size << " " << c.chunked;
  }
  // A client that goes away in the middle leaves a piece being observed
  // behind; it ends that connection only.
  tests::on_thread(loop, [&] {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // Announces twice what is sent, so the server is still waiting for the second half when the
    // socket closes at the end of the lambda.
    std::string head = "PUT /observed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(body.size() * 2) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    asio::write(socket, asio::buffer(body));
    return 0;
  });
  EXPECT_EQ(fetch({"PUT", "/observed", {}, body, false}).body, "declared 2097929 rest '' intact");
}

TEST_F(SiteTest, TheIdleLimitCountsOnlyTheClientsSilence) {
  // The client sends as fast as it can; the server's own wait for its
  // observer, longer than the idle limit, is not the client being idle.
  HttpResult r = fetch({"PUT", "/slowly-observed", {}, std::string(2 * 1048576 + 5, 'o'), false});
  // Each piece costs 1.3 s against a limit of 1 s. If the clock ran on while the observer worked,
  // the connection would be closed and no 200 would arrive.
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "declared 2097157 rest '' intact");
}

TEST_F(SiteTest, MultipartFormsGiveFieldsAndFilePartsOnDisk) {
  // Must match the "--XyZ" lines written out in the body below.
  std::string boundary = "XyZ";
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nupload\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string(200000, 'z') + "\r\n--XyZ--\r\n";
  // The whole body is a little over 200000 bytes, under 1 MiB, so it is reported as "memory"
  // although one of its parts is a file.
  HttpResult r = fetch({"POST",
                        "/echo",
                        {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                        body,
                        false});
  // The form sends "t" first, yet "file" is listed first: the order is that of the field container
  // and not of the form. The part named "file" gives no filename and is still taken as a file,
  // with "unknown-filename" in its place.
  EXPECT_EQ(r.body, "memory " + std::to_string(body.size()) +
                        " file=file:unknown-filename:200000;t=upload;");
  // Only POSTs with a form type get fields.
  r = fetch({"PUT", "/echo", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body, false});
  EXPECT_EQ(r.body, "memory " + std::to_string(body.size()) + " ");
  r = fetch({"POST", "/echo", {{"Content-Type", "text/plain"}}, "a=b", false});
  EXPECT_EQ(r.body, "memory 3 ");
}

TEST_F(SiteTest, BoundedFormsAndHeaders) {
  // One field value of 1 MiB and one byte, which has to be answered with 413.
  std::string big_value = "--B\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" +
                          std::string(1048577, 'v') + "\r\n--B--\r\n";
  EXPECT_EQ(fetch({"POST",
                   "/echo",
                   {{"Content-Type", "multipart/form-data; boundary=B"}},
                   big_value,
                   false})
                .status,
            413u);
  EXPECT_EQ(fetch({"POST",
                   "/echo",
                   {{"Content-Type", "multipart/form-data; boundary=B"}},
                   "no boundary here",
                   false})
                .status,
            400u);
  // A header beyond the limit ends the connection without an answer.
  HttpResult r = fetch({"GET", "/", {{"X-Big", std::string(20000, 'h')}}, {}, false});
  // 20000 bytes exceed the `header_limit` of 16384. Status 0 is what `http_fetch` reports when no
  // answer came.
  EXPECT_EQ(r.status, 0u);
}

TEST_F(SiteTest, AStreamThatFailsAfterBytesWentOutAbortsTheConnection) {
  HttpResult r = get("/fail-after");
  // The 200 and the announced length went out before the failure was known. Breaking off the
  // connection is the only way left to tell the client, which sees a body shorter than 100000
  // bytes.
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-length"), "100000");
  EXPECT_FALSE(r.complete);
  EXPECT_LT(r.body.size(), 100000u);
  // Text of an error answer must not follow the bytes already sent, where a client would take it
  // for content.
  EXPECT_EQ(r.body.find("problem"), std::string::npos);
  // Before any byte went out, the failure is the answer.
  r = get("/fail-before");
  EXPECT_EQ(r.status, 410u);
  EXPECT_TRUE(r.complete);
  EXPECT_NE(r.body.find("NoSharesError"), std::string::npos);
}

// A streamed body of known length goes out with its header and ends with
// its last piece, so the connection serves the next request; a stream that
// writes past its length sends not one byte more and loses the connection.
TEST_F(SiteTest, AStreamOfKnownLengthEndsExactlyAtItsLength) {
  const std::string body(5000, 'y');
  for (const char* target : {"/one-piece", "/three-pieces"}) {
    // Both requests go out in one write, so the second already waits while the first is answered.
    // Only the second asks to close: two answers show that the connection outlived the first body,
    // and the close lets the read return.
    std::string raw = tests::on_thread(loop, [&] {
      return send_and_read_all(
          port, std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + "GET " +
                    target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    });
    EXPECT_EQ(count_of(raw, "HTTP/1.1 200 OK\r\n"), 2u) << target;
    EXPECT_EQ(count_of(raw, "\r\n\r\n" + body), 2u) << target;
    // The blank line in front of the body pins its start, so a byte too many or too few in the
    // last answer makes this fail.
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body)) << target;
  }
  // Kept alive, so only the abort ends the connection before the idle timeout.
  std::string raw = tests::on_thread(loop, [&] {
    return send_and_read_all(port, "GET /past-length HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  EXPECT_EQ(count_of(raw, "HTTP/1.1 200 OK\r\n"), 1u);
  EXPECT_NE(raw.find("Content-Length: 5000\r\n"), std::string::npos);
  // With the extra byte sent there would be 5001 'y' after the blank line, and the text would no
  // longer end in a blank line and exactly 5000.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body)) << raw.size();
}

// A large body of known length, its pieces gathered from where they lie,
// arrives whole and in order, and the connection serves the next request;
// one that fails midway aborts the connection; a client that stops taking
// it is cut off at the idle limit.
TEST_F(SiteTest, ALargeStreamArrivesWholeOrAbortsTheConnection) {
  // The same size and formula as the "large" resource uses, so the two can be compared byte for
  // byte.
  const Bytes body = patterned((3 << 20) + 5);
  const std::string text(body.begin(), body.end());
  std::string raw = tests::on_thread(loop, [&] {
    return send_and_read_all(port,
                             "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                             "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  });
  EXPECT_EQ(count_of(raw, "HTTP/1.1 200 OK\r\n"), 2u);
  // The first blank line ends the first header; the body starts 4 characters later. The end of the
  // text then checks the second answer.
  std::size_t first = raw.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_TRUE(raw.compare(first + 4, text.size(), text) == 0);
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + text)) << raw.size();

  HttpResult r = get("/large-fail-after");
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(r.complete);
  EXPECT_LT(r.body.size(), std::size_t{4} << 20);

  std::string stalled = tests::on_thread(loop, [&] {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // A small window, so the kernel cannot take up the body while the
    // client stalls, whatever its buffers may grow to on this machine.
    socket.open(asio::ip::tcp::v4());
    // Set between `open` and `connect` because the window a TCP socket can offer is settled while
    // the connection is set up.
    socket.set_option(asio::socket_base::receive_buffer_size(64 << 10));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(std::string("GET /huge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the 1 s idle limit
    std::string all;
    std::vector<char> buffer(1 << 20);
    boost::system::error_code ec;
    while (!ec) all.append(buffer.data(), socket.read_some(asio::buffer(buffer), ec));
    return all;
  });
  // Cut off: the kernel's buffers may hold much, never all of 1 GiB.
  EXPECT_LT(stalled.size(), std::size_t{1} << 30);
  EXPECT_TRUE(stalled.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(SiteTest, AStreamOfUnknownLengthIsChunkedOrEndsWithTheConnection) {
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "line " + std::to_string(i) + "\n";
  HttpResult r = get("/lines");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, expected);
  // HTTP/1.0 knows no chunks: the body runs to the end of the connection.
  std::string raw = tests::on_thread(loop, [&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(std::string("GET /lines HTTP/1.0\r\n\r\n")));
    std::string all;
    char buffer[4096];
    boost::system::error_code ec;
    // A read that ends in an error reports 0 bytes, so appending after it adds nothing.
    while (!ec) {
      std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
      all.append(buffer, n);
    }
    return all;
  });
  std::size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Header names may be written in any case, so they are lowered before searching. With neither a
  // length nor chunks in the header, the end of the connection is the only mark of the body's end.
  std::string head = ascii_lower(raw.substr(0, head_end));
  EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_EQ(raw.substr(head_end + 4), expected);
}

TEST_F(SiteTest, IdleConnectionsAreClosedButSlowSteadyBodiesAreNot) {
  namespace asio = boost::asio;
  // Connects and sends nothing: closed after the idle limit.
  bool closed = tests::on_thread(loop, [&] {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    // Whether the server's close shows as a normal end or as a reset, the connection is gone. If
    // it were never closed, this read would block and the test would hang instead of failing.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  });
  EXPECT_TRUE(closed);
  // A body sent in pieces, each well within the limit, for longer than the
  // limit in total: served.
  std::string answer = tests::on_thread(loop, [&] {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string head =
        "PUT /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    // Six bytes at 300 ms each take 1.8 s, past the 1 s limit in total, while no single gap
    // reaches it.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      asio::write(socket, asio::buffer("x", 1));
    }
    std::string all;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) all.append(buf, socket.read_some(asio::buffer(buf), ec));
    return all;
  });
  EXPECT_NE(answer.find("memory 6"), std::string::npos);
}

TEST_F(SiteTest, TheStaticDirectoryServesOnlyRegularFilesInsideIt) {
  std::filesystem::create_directories(dir / "static" / "sub");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the first request.
  std::ofstream(dir / "static" / "a.css") << "body{}";
  std::ofstream(dir / "static" / "sub" / "b.txt") << "bee";
  std::ofstream(dir / "secret.txt") << "secret";
  // One link leads out of the directory and one stays inside; the first must give 404 and the
  // second is served, so links are judged by where they end.
  std::filesystem::create_symlink(dir / "secret.txt", dir / "static" / "out.txt");
  std::filesystem::create_symlink(dir / "static" / "a.css", dir / "static" / "in.css");
  HttpResult r = get("/static/a.css");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "body{}");
  EXPECT_EQ(r.header("content-type"), "text/css");
  EXPECT_EQ(get("/static/sub/b.txt").body, "bee");
  EXPECT_EQ(get("/static/in.css").status, 200u);
  // Covers plain parent steps, slashes encoded as %2F that become part of one segment, a link
  // leading out, directories with and without a final slash, and a missing file. All get the same
  // 404.
  for (const char* target :
       {"/static/../secret.txt", "/static/sub/../../secret.txt", "/static/..%2Fsecret.txt",
        "/static/sub%2F..%2F..%2Fsecret.txt", "/static/out.txt", "/static/sub", "/static/",
        "/static", "/static/nosuch"}) {
    HttpResult bad = get(target);
    EXPECT_EQ(bad.status, 404u) << target;
    // Several targets contain the word themselves, so this also fails if the error page repeats
    // the requested path.
    EXPECT_EQ(bad.body.find("secret"), std::string::npos) << target;
  }
}

TEST_F(SiteTest, TheAccessLogNeverShowsACap) {
  std::vector<std::string> lines;
  // The observer keeps a reference to `lines`, so it has to be removed before that vector goes
  // away.
  auto id = util::framework_log().add_observer([&](const util::LogFields& event) {
    for (const auto& field : event) {
      if (field.name == "log_format" && field.value.text()) lines.push_back(*field.value.text());
    }
  });
  get("/uri/URI:CHK:aaaa:bbbb:3:10:100?t=json");
  get("//uri/URI:CHK:aaaa:bbbb:3:10:100");
  get("/%75ri/URI:CHK:aaaa:bbbb:3:10:100");
  get("/uri?uri=URI:CHK:aaaa:bbbb:3:10:100&t=json");
  fetch({"POST", "/uri?t=upload&when_done=/uri/URI:CHK:aaaa:bbbb:3:10:100", {}, "", false});
  get("/echo");
  // Removed before the ASSERT below, which leaves the test at once when it fails and would
  // otherwise leave the observer behind.
  util::framework_log().remove_observer(id);
  ASSERT_EQ(lines.size(), 6u);
  // The requests put the cap in the path, behind a double slash, behind "%75ri", which decodes to
  // "uri", in the query, and inside the value of another argument. Each form has to be recognised.
  for (const auto& line : lines) EXPECT_EQ(line.find("URI:"), std::string::npos) << line;
  // The last word of the line is taken from the line itself, so everything up to it is checked and
  // the final value is left open.
  EXPECT_EQ(lines[0], "web: 127.0.0.1 GET /uri/[CENSORED]?t=json 404 " +
                          lines[0].substr(lines[0].rfind(' ') + 1));
  EXPECT_EQ(lines[5].substr(0, 24), "web: 127.0.0.1 GET /echo");
}

TEST_F(SiteTest, ABodyLeftUnreadClosesTheConnectionAfterTheAnswer) {
  // A refused request's body holds a request of its own: it is never
  // parsed as the next request.
  std::string hidden = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The hidden request comes first in the body, where a server that kept reading requests would
  // meet it straight after the header.
  std::string body = hidden + std::string(200000 - hidden.size(), 'x');
  std::string answer = tests::on_thread(loop, [&] {
    return send_and_read_all(
        port,
        "PUT /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
        "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  // `rfind` from position 0 can match only at the very start, so this asks whether the answer
  // begins with the 403.
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer.substr(0, 200);
  // A second status line would mean that the hidden request had been answered. Neither request
  // here asks to close, so the call returns because the server ends the connection.
  EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer;
  // A body that does not fit on the disk is refused before it is read.
  std::string raw = tests::on_thread(loop, [&] {
    return send_and_read_all(port,
                             "PUT /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                             "1000000000000000000\r\n\r\n" +
                                 hidden);
  });
  EXPECT_EQ(raw.rfind("HTTP/1.1 507", 0), 0u) << raw;
  EXPECT_EQ(count_of(raw, "HTTP/1.1 "), 1u) << raw;
}

TEST_F(SiteTest, CrossSiteWritesAreRefusedAndOtherRequestsPass) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  // A write passes when it names no origin or exactly this site's own; "null", another port and
  // another scheme are refused. A GET passes even from a foreign origin, but its Host must still
  // be a loopback name or address.
  const std::vector<Case> cases = {
      {"POST", {}, 200},
      {"POST", {{"Origin", self}}, 200},
      {"POST", {{"Origin", "http://evil.example"}}, 403},
      {"POST", {{"Origin", "null"}}, 403},
      {"POST", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"PUT", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"DELETE", {{"Origin", "https://127.0.0.1"}}, 403},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", self}}, 200},
      {"GET", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      // The site listens on loopback only: a rebound DNS name is refused.
      {"GET", {{"Host", "evil.example:" + std::to_string(port)}}, 421},
      {"GET", {{"Host", "localhost:" + std::to_string(port)}}, 200},
      {"GET", {{"Host", "[::1]:" + std::to_string(port)}}, 200},
  };
  for (const Case& c : cases) {
    HttpResult result = fetch({c.method, "/echo", c.headers, {}, false});
    std::string label = c.method;
    for (const auto& [name, value] : c.headers) label += " " + name + ": " + value;
    EXPECT_EQ(result.status, c.status) << label << "\n" << result.body;
  }
}

TEST_F(SiteTest, ARenderIsCancelledWhenItsClientGoesAway) {
  tests::on_thread(loop, [&] {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(std::string("GET /hang HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    // Gives the server time to read the request and start the render; closing at once could end
    // the connection before there was anything to cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    socket.close();
    return 0;
  });
  // Nothing runs the loop once `on_thread` has returned, so it is driven here until the
  // cancellation arrives, for 10 seconds at most.
  loop.run_until(hang_cancelled, 10);
  EXPECT_TRUE(hang_cancelled.called());
  EXPECT_EQ(get("/echo").status, 200u);
}

TEST_F(SiteTest, AFormOfManyFilesHoldsOneTemporaryFile) {
  std::size_t before = std::stoul(get("/fds").body);
  std::string form;
  // 900 parts of 1200 bytes are 1080000 bytes before the part headers, so the body as a whole is
  // past 1 MiB too.
  for (int i = 0; i < 900; ++i) {
    form += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
            "\"; filename=\"x\"\r\n\r\n" + std::string(1200, 'a' + i % 26) + "\r\n";
  }
  form += "--b--\r\n";
  HttpResult result =
      fetch({"POST", "/fds", {{"Content-Type", "multipart/form-data; boundary=b"}}, form, false});
  ASSERT_EQ(result.status, 200u) << result.body;
  // One descriptor for each part would add 900; the margin of 3 leaves room only for a few files
  // shared by the whole request.
  EXPECT_LE(std::stoul(result.body), before + 3);
  HttpResult echoed =
      fetch({"POST", "/echo", {{"Content-Type", "multipart/form-data; boundary=b"}}, form, false});
  // The last part, f899, is still found with its own filename and size, so sharing a file does not
  // blur where each part ends.
  EXPECT_NE(echoed.body.find("f899=file:x:1200;"), std::string::npos);
}

TEST_F(LimitedSiteTest, ConnectionsBeyondTheCapAreRefused) {
  std::string answer = tests::on_thread(loop, [&] {
    namespace asio = boost::asio;
    asio::io_context io;
    // Two silent connections use up `max_connections`. They live until the lambda returns, after
    // the third has been answered, and the pause lets the server accept them first.
    asio::ip::tcp::socket a(io), b(io);
    a.connect({asio::ip::make_address("127.0.0.1"), port});
    b.connect({asio::ip::make_address("127.0.0.1"), port});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return send_and_read_all(port, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  // Once they are gone, new ones are served.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (site->connection_count() > 0 && std::chrono::steady_clock::now() < until) {
    // The wait is spent inside `on_thread` so that the loop keeps running and can notice that the
    // connections are gone; a plain sleep here would hold the server up as well.
    tests::on_thread(loop, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return 0;
    });
  }
  EXPECT_EQ(get("/echo").status, 200u);
}

TEST_F(LimitedSiteTest, ABodyBelowTheMinimumRateIsCutOff) {
  std::string answer = tests::on_thread(loop, [&] {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket,
                asio::buffer(std::string(
                    "PUT /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n")));
    // A byte every 100 ms: well within the idle limit, far below the rate.
    boost::system::error_code ec;
    // One byte every 100 ms is about 10 bytes a second against a `min_body_rate` of 1000. The loop
    // could go on for 10 s and ends early once a write fails.
    for (int i = 0; i < 100 && !ec; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      asio::write(socket, asio::buffer("x", 1), ec);
    }
    std::string all;
    char buf[4096];
    while (!ec) all.append(buf, socket.read_some(asio::buffer(buf), ec));
    // Which of the three errors shows depends on whether a write or a read meets the closed
    // connection first. Expecting "closed:" with nothing after it also asserts that no answer was
    // sent.
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
                   ec == asio::error::broken_pipe
               ? "closed:" + all
               : "other:" + ec.message();
  });
  EXPECT_EQ(answer, "closed:");
}

TEST(WebEndpoints, Parse) {
  struct Case {
    std::string text;
    WebEndpoint::Kind kind;
    std::uint16_t port;
    std::string interface, key, cert, path;
    bool loopback_only;
  };
  using K = WebEndpoint::Kind;
  // Shows the rules by example: the port or path may be given by position or by name, "\:" stands
  // for a colon within a value, and an ssl endpoint without certKey uses its privateKey file for
  // both. Without an interface, or for a Unix socket, `loopback_only` is false.
  const std::vector<Case> cases = {
      {"3456", K::tcp, 3456, "", "", "", "", false},
      {"tcp:0:interface=127.0.0.1", K::tcp, 0, "127.0.0.1", "", "", "", true},
      {"tcp:3456:interface=\\:\\:1", K::tcp, 3456, "::1", "", "", "", true},
      {"ssl:3457:privateKey=k.pem:certKey=c.pem:interface=127.0.0.1", K::ssl, 3457, "127.0.0.1",
       "k.pem", "c.pem", "", true},
      {"ssl:port=443:privateKey=both.pem", K::ssl, 443, "", "both.pem", "both.pem", "", false},
      {"unix:/tmp/gw.sock", K::unix_socket, 0, "", "", "", "/tmp/gw.sock", false},
      {"unix:address=/tmp/a\\:b:mode=0600", K::unix_socket, 0, "", "", "", "/tmp/a:b", false},
  };
  for (const Case& c : cases) {
    WebEndpoint e = parse_web_endpoint(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.port, c.port) << c.text;
    EXPECT_EQ(e.interface, c.interface) << c.text;
    EXPECT_EQ(e.private_key, c.key) << c.text;
    EXPECT_EQ(e.cert_key, c.cert) << c.text;
    EXPECT_EQ(e.path, c.path) << c.text;
    EXPECT_EQ(e.loopback_only(), c.loopback_only) << c.text;
  }
  // In turn: no key for ssl, an empty path, a mode that is not octal, an unknown option, an
  // unknown kind, and a port above 65535.
  for (const char* bad : {"ssl:3457", "unix:", "unix:/x:mode=999", "ssl:3457:privateKey=k:bogus=1",
                          "udp:3456", "tcp:99999"}) {
    EXPECT_THROW(parse_web_endpoint(bad), std::invalid_argument) << bad;
  }
}

// Keeps the type of every structured-log record it is given.
class TypeRecorder final : public util::Destination {
 public:
  void write(const util::EventRecord& record) override {
    for (const char* key : {"action_type", "message_type"}) {
      // `find` gives null for a missing key, and a value that is not text is skipped. A record
      // holding both keys adds both types.
      if (const Value* type = record.find(Value(std::string(key))); type && type->is_text()) {
        types.push_back(type->as_text());
      }
    }
  }
  std::vector<std::string> types;
};

TEST_F(SiteTest, PathStepsAndRendersAreStructuredLogActions) {
  auto recorder = std::make_shared<TypeRecorder>();
  util::event_log().add_destination(recorder);
  get("/echo");
  get("/nowhere/x");
  util::event_log().remove_destination(recorder);
  auto seen = [&](const std::string& type) {
    return std::count(recorder->types.begin(), recorder->types.end(), type);
  };
  // The lower bounds leave open how many records one action writes. The exact counts cover both
  // requests together: one child result and one body.
  EXPECT_GE(seen("kestrovia:web:common-getChild"), 2);
  EXPECT_EQ(seen("kestrovia:web:common-getChild:result"), 1);
  EXPECT_GE(seen("kestrovia:web:common-render"), 1);
  EXPECT_EQ(seen("kestrovia:web:common-render:bytes"), 1);
}

TEST_F(SiteTest, AUnixSocketEndpointServesAndLogsNoAddress) {
  namespace asio = boost::asio;
  std::string path = (dir / "gw.sock").string();
  WebEndpoint endpoint = parse_web_endpoint("unix:" + path + ":mode=0600");
  // The site already listens on its TCP port; this adds a second endpoint. A Unix socket has no
  // port, so 0 comes back.
  EXPECT_EQ(site->listen(endpoint), 0u);
  // The mask leaves the nine permission bits, which must be exactly owner read and write, the 0600
  // of the endpoint text.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> lines;
  auto id = util::framework_log().add_observer([&](const util::LogFields& event) {
    for (const auto& field : event) {
      if (field.name == "log_format" && field.value.text()) lines.push_back(*field.value.text());
    }
  });
  std::string answer = tests::on_thread(loop, [&] {
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    socket.connect(asio::local::stream_protocol::endpoint(path));
    asio::write(socket, asio::buffer(std::string(
                            "GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")));
    std::string all;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) all.append(buf, socket.read_some(asio::buffer(buf), ec));
    return all;
  });
  util::framework_log().remove_observer(id);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("memory 0"), std::string::npos) << answer;
  ASSERT_EQ(lines.size(), 1u);
  // A client on a Unix socket has no address, so "-" takes its place in the line; the compared
  // part is 17 characters with its final space.
  EXPECT_EQ(lines[0].substr(0, 17), "web: - GET /echo ");
  // Stopping must also remove the socket file.
  site->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace merva::web
