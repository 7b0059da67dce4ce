// Two tubs on 127.0.0.1 in one process: negotiation, TLS, calls, schema
// refusals, references passed both ways, releases, disconnect notification,
// stable FURLs and reconnection.
#include "node/rpc/tub.hpp"

// GCC 12 reports false "may be used uninitialized" warnings inside
// std::variant when many Values are built in one initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "node/rpc/reconnector.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/iputil.hpp"
#include "tests/support/byte_sources.hpp"

namespace merva::rpc {
namespace {

using ::testing::HasSubstr;

// Built on first use and kept until the program ends, because each Observer hands its address to
// the base class.
const RemoteInterface& RIObserverTest() {
  static const RemoteInterface interface(
      "RIObserverTest", "RIObserverTest.test",
      {Operation{"notify", {Argument{"x", Schema::integer(0, 100)}}, Schema::integer(0, 200)}});
  return interface;
}

// Besides ordinary operations this declares some meant to go wrong: "unserved" gets no handler in
// Calc, and "bad_result" allows only 0..1 while its handler answers 5.
const RemoteInterface& RICalcTest() {
  static const RemoteInterface interface(
      "RICalcTest", "RICalcTest.test",
      {
          Operation{
              "add",
              {Argument{"a", Schema::integer(0, 1000)}, Argument{"b", Schema::integer(0, 1000)}},
              Schema::integer(0, 2000)},
          Operation{"observe",
                    {Argument{"observer", Schema::reference("RIObserverTest.test")}},
                    Schema::integer(0, 1000)},
          Operation{"hold", {Argument{"canary", Schema::any_reference()}}, Schema::none()},
          Operation{"boom", {}, Schema::none()},
          Operation{"bad_result", {}, Schema::integer(0, 1)},
          Operation{"make", {}, Schema::reference("RIObserverTest.test")},
          Operation{"unserved", {}, Schema::none()},
      });
  return interface;
}

class Observer final : public Referenceable {
 public:
  Observer() : Referenceable(&RIObserverTest()) {
    // The handler captures this, so the object has to stay at one address for as long as it can be
    // called; the tests hold it by shared_ptr.
    serve("notify", [this](Payload& args) {
      ++calls;
      // Doubling an argument of at most 100 stays within the declared result range of 0..200.
      return succeed(Payload(Value(args.value.items()[0].as_int64() * 2)));
    });
  }
  int calls = 0;
};

class Calc final : public Referenceable {
 public:
  Calc() : Referenceable(&RICalcTest()) {
    serve("add", [this](Payload& args) {
      // Counts only runs of "add", which lets a test prove that a refused call never reached the
      // handler.
      ++runs;
      auto& a = args.value.items();
      return succeed(Payload(Value(a[0].as_int64() + a[1].as_int64())));
    });
    // A coroutine that calls back to its caller before it answers. It takes what it needs from the
    // arguments before the first co_await, so the reference to them is not used after a
    // suspension.
    serve("observe", [](Payload& args) -> Deferred<Payload> {
      auto observer = args.remote(args.value.items()[0]);
      std::vector<Value> notify_args;
      notify_args.emplace_back(7);
      Deferred<Value> answer = observer->call_remote("notify", std::move(notify_args));
      Value result = co_await answer;
      // With 7 sent to an Observer, 14 comes back and the answer is 15.
      co_return Payload(Value(result.as_int64() + 1));
    });
    serve("hold", [this](Payload& args) {
      // Kept in a member so that the remote reference outlives this call and can report the loss
      // of its connection.
      canary = args.remote(args.value.items()[0]);
      canary->notifyOnDisconnect([this] { ++disconnects; });
      return succeed(Payload());
    });
    serve("boom", [](Payload&) -> Deferred<Payload> {
      // The lambda is no coroutine, so this leaves the handler as a plain C++ exception before any
      // Deferred exists; the caller still receives it as a remote exception.
      throw RemoteError("ValueError", "boom", Value::list({Value(1)}));
    });
    serve("bad_result", [](Payload&) { return succeed(Payload(Value(5))); });
    serve("make", [this](Payload&) {
      Payload result;
      // Adding the object to the payload yields the value that stands for it, so both must travel
      // in the same payload.
      result.value = result.add(made);
      return succeed(std::move(result));
    });
  }
  int runs = 0;
  int disconnects = 0;
  std::shared_ptr<RemoteReference> canary;
  // A public member, so that a test can swap it out and see whether anyone else still holds the
  // old object.
  std::shared_ptr<Observer> made = std::make_shared<Observer>();
};

const RemoteInterface& RIDigestTest() {
  static const RemoteInterface interface(
      "RIDigestTest", "RIDigestTest.test",
      {Operation{"digest", {Argument{"data", Schema::bytes()}}, Schema::exact_bytes(32)}});
  return interface;
}

// Answers with the SHA-256 of what it was given.
class Digest final : public Referenceable {
 public:
  Digest() : Referenceable(&RIDigestTest()) {
    serve("digest", [this](Payload& args) {
      // Counts the calls whose data arrived whole; a call cut off midway must leave it unchanged.
      ++runs;
      return succeed(Payload(Value(util::sha256(args.value.items()[0].as_bytes()))));
    });
  }
  int runs = 0;
};

// Gives each test a listening server that offers one Calc and a client, both on one loop, so a
// test must keep that loop turning for anything to happen.
class TubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's files.
    dir = std::filesystem::temp_directory_path() /
          ("merva-tub-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run under the same process id would bring its old certificate
    // and FURL along.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    start_server();
    client = Tub::create(loop, std::nullopt);
  }
  void TearDown() override {
    client.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }

  // Starts the server, or starts it again over the same directory. Port 0 lets the system choose.
  // The order is fixed: the port is known only after listening, the location needs the port, and
  // the FURL carries the location.
  void start_server(std::uint16_t at = 0) {
    server = Tub::create(loop, (dir / "node.pem").string());
    port = server->listen_on("tcp:" + std::to_string(at) + ":interface=127.0.0.1");
    server->set_location("tcp:127.0.0.1:" + std::to_string(port));
    // The file beside the certificate keeps the FURL, so registering another Calc after a restart
    // gives the same one.
    furl = server->register_reference(calc, (dir / "calc.furl").string());
  }

  // Turns the loop until the Deferred is settled, then returns its value; a failure is thrown here
  // and fails a test that did not expect it.
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d, 20);
    return d.value();
  }
  // Returns the message of a failure of type E. E comes first so that callers name it alone and T
  // is deduced; a failure of another type is not caught.
  template <class E, class T>
  std::string wait_failure(Deferred<T> d) {
    loop.run_until(d, 20);
    try {
      d.value();
    } catch (const E& e) {
      return e.what();
    }
    // Reached when the call succeeded. The failure is recorded and the test goes on with an empty
    // message.
    ADD_FAILURE() << "expected a failure";
    return "";
  }

  std::shared_ptr<RemoteReference> calc_ref() { return wait(client->get_reference(furl)); }

  // Declared before the tubs, so it is destroyed after them. With the test clock, timeouts pass
  // when a test calls advance, while the waiting loops below measure real time.
  util::EventLoop loop{util::ClockKind::test};
  std::filesystem::path dir;
  std::shared_ptr<Calc> calc = std::make_shared<Calc>();
  std::unique_ptr<Tub> server, client;
  std::uint16_t port = 0;
  std::string furl;
};

TEST_F(TubTest, FurlNamesTheTubAndItsLocation) {
  Furl parsed = Furl::parse(furl);
  EXPECT_EQ(parsed.tub_id, server->tub_id());
  EXPECT_EQ(parsed.hints, std::vector<std::string>{"tcp:127.0.0.1:" + std::to_string(port)});
  EXPECT_GE(parsed.swissnum.size(), 32u);  // 160 bits in base32
}

TEST_F(TubTest, CallRoundTrip) {
  auto ref = calc_ref();
  EXPECT_EQ(ref->remote_tub_id(), server->tub_id());
  EXPECT_EQ(wait(ref->call_remote("add", {Value(2), Value(3)})).as_int64(), 5);
}

TEST_F(TubTest, ReferencePassedAndCalledBack) {
  auto ref = calc_ref();
  auto observer = std::make_shared<Observer>();
  Payload args;
  // The observer is added first and the payload moved afterwards, so the reference travels with
  // the value that names it.
  args.value = Value::list({args.add(observer)});
  Payload result = wait(ref->call("observe", std::move(args)));
  // The server calls back with 7, gets 14 and adds 1. Both directions use the one connection,
  // while the first call is still open.
  EXPECT_EQ(result.value.as_int64(), 15);
  EXPECT_EQ(observer->calls, 1);
}

TEST_F(TubTest, SchemaViolationRefusedBeforeDispatch) {
  auto ref = calc_ref();
  // 2000 is over the limit of 1000 for an argument. The words "peer refused" show that the answer
  // came from the other side.
  EXPECT_THAT(wait_failure<Violation>(ref->call_remote("add", {Value(2000), Value(1)})),
              HasSubstr("peer refused add"));
  EXPECT_THAT(wait_failure<Violation>(ref->call_remote("add", {Value(1)})),
              HasSubstr("peer refused add"));
  // A reference where a number belongs, and a number where a reference belongs.
  Payload args;
  args.value = Value::list({args.add(std::make_shared<Observer>()), Value(1)});
  // Only the type of the failure matters here, so the message is dropped.
  wait_failure<Violation>(ref->call("add", std::move(args)));
  wait_failure<Violation>(ref->call_remote("observe", {Value(1)}));
  EXPECT_EQ(calc->runs, 0);
}

TEST_F(TubTest, UndeclaredOperationRefused) {
  auto ref = calc_ref();
  // "runs" is a C++ member of Calc but not a declared operation, so its name means nothing to a
  // caller.
  EXPECT_THAT(wait_failure<Violation>(ref->call_remote("runs", {})), HasSubstr("peer refused"));
  // Declared but not served: a remote exception, not a crash.
  EXPECT_EQ(wait_failure<RemoteException>(ref->call_remote("unserved", {})).find("remote"), 0u);
}

TEST_F(TubTest, RemoteExceptionCarriesTypeMessageAndArguments) {
  auto ref = calc_ref();
  auto d = ref->call_remote("boom", {});
  // The wait is written out because the test needs the exception's own fields, and wait_failure
  // returns only its message.
  loop.run_until(d, 20);
  try {
    d.value();
    FAIL() << "boom answered";
  } catch (const RemoteException& e) {
    EXPECT_EQ(e.type_name(), "ValueError");
    EXPECT_EQ(e.remote_message(), "boom");
    EXPECT_EQ(e.args(), Value::list({Value(1)}));
  }
}

TEST_F(TubTest, ResultBreakingItsSchemaIsAViolation) {
  auto ref = calc_ref();
  // The handler runs and answers 5, but the result is held to 0..1 before the caller gets it.
  wait_failure<Violation>(ref->call_remote("bad_result", {}));
}

// A call's data held in a source are read as the socket takes them, and the
// peer gets the bytes themselves. A source that fails before any byte of the
// call went out fails that call alone, and the connection serves on; one
// that fails once part of the call's frame is out also ends the connection,
// so the rest of the frame never comes and the peer runs nothing of it.
TEST_F(TubTest, CallDataInASourceGoOutAsTheSocketTakesThemOrFailTheCall) {
  auto digest = std::make_shared<Digest>();
  auto ref = wait(client->get_reference(server->register_reference(digest)));
  // Three MiB, enough that the data are read from the source in several pieces.
  Bytes data(3 << 20);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 997);
  // The slow term i / 997 shifts the pattern as it goes, so a piece sent twice or out of place
  // would change the digest.
  const Value expected(util::sha256(data));
  auto memory = std::make_shared<const tests::MemorySource>(data);
  // Each call wraps the source anew, from offset 0 over the full length, so only the source
  // differs between the attempts.
  auto call = [&](std::shared_ptr<const util::IByteSource> source) {
    return ref->call_remote("digest",
                            {Value(util::SourcedBytes{std::move(source), 0, data.size()})});
  };
  EXPECT_EQ(wait(call(memory)), expected);

  // The very first read fails, so nothing of the call has been sent and the connection has no half
  // frame on it.
  EXPECT_THAT(wait_failure<util::SourceReadError>(
                  call(std::make_shared<const tests::FaultySource>(memory, 1))),
              HasSubstr("injected failure of read 1"));
  EXPECT_TRUE(ref->connected());
  EXPECT_EQ(wait(call(memory)), expected);
  // The two good calls; the failed one between them never reached the handler.
  EXPECT_EQ(digest->runs, 2);

  // By the fourth read part of the frame is out. It cannot be taken back, so the connection has to
  // end.
  EXPECT_THAT(wait_failure<util::SourceReadError>(
                  call(std::make_shared<const tests::FaultySource>(memory, 4))),
              HasSubstr("injected failure of read 4"));
  // The call may fail a few turns before the connection is seen as closed, so the loop is polled
  // for up to 20 real seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ref->connected() && std::chrono::steady_clock::now() < until) loop.poll();
  EXPECT_FALSE(ref->connected());
  wait_failure<DeadReferenceError>(call(memory));
  // Still two: neither the cut-off call nor the one on the dead connection ran.
  EXPECT_EQ(digest->runs, 2);
}

TEST_F(TubTest, DroppedReferenceIsReleasedByThePeer) {
  auto ref = calc_ref();
  auto connection = server->connection_count();
  ASSERT_GE(connection, 1u);
  Payload made = wait(ref->call("make", Payload(Value::list())));
  auto observer = made.remote(made.value);
  EXPECT_EQ(wait(observer->call_remote("notify", {Value(4)})).as_int64(), 8);
  EXPECT_EQ(calc->made->calls, 1);
  // Watches the object without keeping it alive.
  std::weak_ptr<Observer> weak_made = calc->made;
  // Calc lets go of the old object, which leaves the server's hold on behalf of the client as the
  // last one.
  calc->made = std::make_shared<Observer>();
  observer.reset();
  // The payload refers to the remote object as well, so the release can go out only once both this
  // and the observer are dropped.
  made = Payload();
  // Once the release arrives the server drops its last hold on the object.
  auto later = wait(ref->call_remote("add", {Value(1), Value(1)}));
  EXPECT_EQ(later.as_int64(), 2);
  // The later call followed the release over the same connection, so its answer shows that the
  // release has been handled.
  EXPECT_TRUE(weak_made.expired());
}

TEST_F(TubTest, ATubGoneBeforeItsPendingWorkRunsIsNotTouched) {
  // Destroyed before its accept loop ever ran.
  auto short_lived = Tub::create(loop, std::nullopt);
  short_lived->listen_on("tcp:0:interface=127.0.0.1");
  short_lived.reset();
  // Lets whatever the tub had queued run now that the tub is gone.
  loop.poll();

  // Destroyed while a connection to it stands: the connection's end is
  // reported on a later turn, after the Tub is gone.
  auto ref = calc_ref();
  server.reset();
  // Any failure will do; the point is that the loop turns while the end of the connection is still
  // to be reported.
  wait_failure<std::exception>(ref->call_remote("add", {Value(2), Value(3)}));
}

// A server that agrees to the upgrade and then says nothing: the caller's
// TLS handshake ends at the negotiation deadline.
TEST_F(TubTest, AServerSilentAfterTheUpgradeFailsTheCallerAtTheDeadline) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  tcp::acceptor acceptor(loop.io(), {asio::ip::make_address("127.0.0.1"), 0});
  bool hello_arrived = false;
  asio::co_spawn(
      loop.io(),
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        std::string head;
        // The blank line ends the request. The client sends its TLS bytes only after the 101
        // answer, so they cannot be mixed into this text.
        co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                        asio::use_awaitable);
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
        char hello[64];
        co_await socket.async_read_some(asio::buffer(hello), asio::use_awaitable);
        // Bytes after the answer mean that the client has begun its handshake, the stage this test
        // wants it stuck in.
        hello_arrived = true;
        char rest[4096];
        // Keeps the socket open and never replies. The loop ends when a read throws, and the
        // detached spawn drops that exception.
        for (;;) co_await socket.async_read_some(asio::buffer(rest), asio::use_awaitable);
      },
      asio::detached);
  Furl silent = Furl::parse(furl);
  // Only the address changes; the tub id and the rest of the FURL stay valid, so the silence alone
  // can cause the failure.
  silent.hints = {"tcp:127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())};
  auto reference = client->get_reference(silent.to_string());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!hello_arrived && std::chrono::steady_clock::now() < deadline) loop.poll();
  ASSERT_TRUE(hello_arrived);
  // Moved on only once the handshake has begun; any earlier and the deadline could strike during
  // the upgrade instead.
  loop.advance(TubOptions{}.negotiation_timeout);
  wait_failure<DeadReferenceError>(reference);
}

// The loop goes while a caller's TLS handshake waits on its transport
// thread; the handshake ends there when the peer goes, and reaches no loop.
TEST(TubLoopTest, AHandshakeThatOutlivesItsLoopEndsWithoutIt) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  // The peer has its own context and thread, so it goes on after the loop under test is destroyed.
  asio::io_context peer_io;
  tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  // Two signals between the threads: the peer sets hello when TLS bytes arrive, and the test sets
  // go when the loop is gone.
  std::promise<void> hello, go;
  std::thread peer([&] {
    tcp::socket socket(peer_io);
    acceptor.accept(socket);
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n\r\n");
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n")));
    char bytes[64];
    socket.read_some(asio::buffer(bytes));
    hello.set_value();
    // Holds the socket open, and with it the client's handshake, until the test allows the end.
    go.get_future().wait();
  });
  auto hello_arrived = hello.get_future();
  {
    // The inner scope ends the loop's life while the handshake still waits. The tub is declared
    // after the loop and so is destroyed before it.
    util::EventLoop loop;
    auto tub = Tub::create(loop, std::nullopt);
    Furl furl;
    // No tub has this id, which does not matter: the handshake never gets far enough to compare
    // it.
    furl.tub_id = NodeCertificate::generate().tub_id();
    furl.hints = {"tcp:127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())};
    furl.swissnum = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    auto reference = tub->get_reference(furl.to_string());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A wait of zero seconds only looks. This thread also turns the loop, so blocking here would
    // stop the client from ever connecting.
    while (hello_arrived.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      loop.poll();
    }
    ASSERT_EQ(hello_arrived.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  go.set_value();
  peer.join();  // its socket closes: the handshake fails on its thread
  // The handshake ends on a thread the test cannot join, so this leaves it time to finish and for
  // any use of the dead loop to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST_F(TubTest, LostConnectionFailsCallsAndNotifiesWatchers) {
  auto ref = calc_ref();
  auto canary = std::make_shared<Referenceable>();
  Payload args;
  args.value = Value::list({args.add(canary)});
  // After this the server holds the canary and has its own watcher on the connection.
  wait(ref->call("hold", std::move(args)));
  int client_side = 0;
  ref->notifyOnDisconnect([&] { ++client_side; });
  // Adds 100 so that a removed watcher that still ran would show as 101 instead of 1.
  auto marker = ref->notifyOnDisconnect([&] { client_side += 100; });
  ref->dontNotifyOnDisconnect(marker);
  client->stop();
  // Checked without turning the loop: the client's watchers have run by the time stop returns.
  EXPECT_EQ(client_side, 1);
  wait_failure<DeadReferenceError>(ref->call_remote("add", {Value(1), Value(1)}));
  // The server learns of the loss from its socket, some turns later. A burst of quick polls comes
  // first, then polling for up to 10 real seconds.
  for (int i = 0; i < 200 && calc->disconnects == 0; ++i) loop.poll();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calc->disconnects == 0 && std::chrono::steady_clock::now() < deadline) loop.poll();
  EXPECT_EQ(calc->disconnects, 1);
}

TEST_F(TubTest, WrongTubIdIsRefused) {
  Furl wrong = Furl::parse(furl);
  // A fresh id that no tub here has, so the request is turned down during negotiation, before any
  // TLS.
  wrong.tub_id = NodeCertificate::generate().tub_id();
  EXPECT_THAT(wait_failure<DeadReferenceError>(client->get_reference(wrong.to_string())),
              HasSubstr("404"));
  Furl bad_swiss = Furl::parse(furl);
  bad_swiss.swissnum = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  // Here the tub is right and the connection succeeds; the unknown name is refused by the server,
  // so the failure is a remote exception.
  EXPECT_THAT(wait_failure<RemoteException>(client->get_reference(bad_swiss.to_string())),
              HasSubstr("KeyError"));
}

TEST_F(TubTest, RestartWithTheSamePemKeepsTheFurlAndTheReconnectorReconnects) {
  int connections = 0;
  Deferred<void> first, second;
  // Runs once per connection. The first two settle one Deferred each, so the test can wait for the
  // original connection and the renewed one separately.
  auto reconnector = client->connect_to(furl, [&](std::shared_ptr<RemoteReference> ref) {
    ++connections;
    (connections == 1 ? first : second).callback();
    static_cast<void>(ref);
  });
  wait(first);
  EXPECT_EQ(reconnector->getReconnectionInfo().state, "connected");
  // Saved because start_server overwrites the member.
  std::string old_furl = furl;
  std::string old_id = server->tub_id();
  server.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The reconnector must have noticed the loss and set its timer before the clock is moved, or the
  // advance below would come too early to fire it.
  while (reconnector->getReconnectionInfo().state != "waiting" &&
         std::chrono::steady_clock::now() < deadline) {
    loop.poll();
  }
  ASSERT_EQ(reconnector->getReconnectionInfo().state, "waiting");
  calc = std::make_shared<Calc>();
  // The same port as before, since the FURL held by the reconnector names it. The server has to
  // listen before the retry is due.
  start_server(port);
  EXPECT_EQ(server->tub_id(), old_id);
  EXPECT_EQ(furl, old_furl);
  // Moves the test clock to the first retry, so no real delay is spent.
  loop.advance(Reconnector::INITIAL_DELAY);
  wait(second);
  EXPECT_EQ(connections, 2);
  const auto& info = reconnector->getReconnectionInfo();
  EXPECT_EQ(info.state, "connected");
  ASSERT_TRUE(info.connection);
  EXPECT_EQ(info.connection->winning_hint, "tcp:127.0.0.1:" + std::to_string(port));
  reconnector->stopConnecting();
}

TEST_F(TubTest, ListenOnUnusedServesOnAFreePortUnderALocalhostLocation) {
  auto log_tub = Tub::create(loop, std::nullopt);
  std::uint16_t port = listenOnUnused(*log_tub);
  EXPECT_NE(port, 0);
  // The location is a bare host and port, without the "tcp:" that the other tests use, and the
  // FURL below must still connect with it.
  EXPECT_EQ(log_tub->location(), "localhost:" + std::to_string(port));
  auto observer = std::make_shared<Observer>();
  std::string observer_furl = log_tub->register_reference(observer);
  EXPECT_EQ(Furl::parse(observer_furl).hints, std::vector<std::string>{log_tub->location()});
  auto ref = wait(client->get_reference(observer_furl));
  EXPECT_EQ(wait(ref->call_remote("notify", {Value(21)})).as_int64(), 42);

  // A port given is the port used.
  auto other = Tub::create(loop, std::nullopt);
  std::uint16_t chosen = util::allocate_tcp_port();
  EXPECT_EQ(listenOnUnused(*other, chosen), chosen);
  EXPECT_EQ(other->location(), "localhost:" + std::to_string(chosen));
}

}  // namespace
}  // namespace merva::rpc
