// The storage server and its clients as separate processes on 127.0.0.1
// (storage_process.cpp): what only real processes show. Calls and
// references cross address spaces that share no interface tables; the
// server refuses breaking calls before its storage directory is touched; a
// server killed and restarted on the same PEM keeps its FURL and the
// reconnector finds it again; an uploader killed with SIGKILL loses its
// unclosed share through the canary; a peer whose certificate is not that of
// the tub id it claims gets nothing.
// GCC 12 reports false "may be used uninitialized" warnings inside
// std::variant when many Values are built in one initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "node/rpc/asio_deferred.hpp"
#include "node/rpc/reconnector.hpp"
#include "node/rpc/tub.hpp"
#include "node/storage/common.hpp"
#include "tests/rpc/raw_peer.hpp"
#include "tests/storage/callback_interfaces.hpp"
#include "tests/storage/rpc_test_util.hpp"
#include "tests/storage/test_util.hpp"
#include "tests/support/child_process.hpp"
#include "tests/util/node_files.hpp"

namespace merva::storage {
namespace {

using rpc::Payload;
using rpc::RemoteReference;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Runs the storage server as a child process and talks to it through a Tub in this one, so calls,
// references and lost connections cross a real socket. start_server launches the process and takes
// its two FURLs from its output; tests turn these into remote references and call through them.
// Effects are checked twice, by the answers and by looking into the server's storage directory,
// which the fixture owns. What the other side does on its own, such as noticing a dead client, is
// polled for with eventually.
const Bytes SI = from_hex("0123456789abcdef0123456789abcdef");

// Lives in the test process and is called by the server. It doubles the number it gets and counts
// the calls, so a test can tell that the call really arrived here.
class Observer final : public rpc::Referenceable {
 public:
  Observer() : Referenceable(&testing::RIObserverTest()) {
    serve("notify", [this](Payload& args) {
      ++calls;
      return succeed(Payload(Value(args.value.items()[0].as_int64() * 2)));
    });
  }
  int calls = 0;
};

class ProcessTest : public testing::LoopTest {
 protected:
  // A second call replaces the process but keeps the directory, which is how a restart is made; it
  // also overwrites both FURLs, so save the old one first if you need it. Waiting for the printed
  // lines means the server is up when this returns.
  void start_server(std::uint16_t port = 0) {
    server = std::make_unique<tests::ChildProcess>(
        std::vector<std::string>{STORAGE_PROCESS, "serve", dir.path(), std::to_string(port)});
    furl = server->wait_for_line("FURL ");
    callback_furl = server->wait_for_line("CALLBACK ");
  }
  std::uint16_t server_port() const {
    // The default port argument is 0, so the real port is known only from the first hint in the
    // FURL.
    return rpc::parse_tcp_hint(rpc::Furl::parse(furl).hints.at(0))->port;
  }

  Payload allocate_args(Value sharenums, std::uint64_t size, Bytes renew = testing::secret(1)) {
    Payload args;
    // The marker stands for the canary only within the payload that made it, so it has to be added
    // to the same Payload that carries the list.
    Value marker = args.add(canary);
    args.value = Value::list({Value(SI), Value(std::move(renew)), Value(testing::secret(2)),
                              std::move(sharenums), Value(size), std::move(marker)});
    return args;
  }

  std::string storage_dir() const { return dir / "storage"; }
  std::string bucket_dir() const { return storage_dir() + "/shares/" + storage_index_to_dir(SI); }
  std::size_t incoming_files() const {
    return tests::files_under(storage_dir() + "/shares/incoming").size();
  }

  // Members are destroyed in reverse order, so the ChildProcess object goes before the directory
  // its process works in.
  testing::TempDir dir;
  std::unique_ptr<tests::ChildProcess> server;
  std::string furl, callback_furl;
  std::unique_ptr<rpc::Tub> client = rpc::Tub::create(loop, std::nullopt);
  std::shared_ptr<rpc::Referenceable> canary = std::make_shared<rpc::Referenceable>();
};

TEST_F(ProcessTest, UploadAndReadAcrossProcesses) {
  start_server();
  auto storage = wait(client->get_reference(furl));
  Value version = wait(storage->call_remote("get_version", {}));
  EXPECT_TRUE(version.as_map().contains(Value(to_bytes("application-version"))));

  std::size_t exports_before = storage->connection()->exported_count();
  Payload allocation =
      wait(storage->call("allocate_buckets", allocate_args(Value::set({Value(4)}), 8)));
  // The second item of the answer maps share numbers to writers. The map holds only markers;
  // remote turns one into a reference that can be called.
  auto writer = allocation.remote(*allocation.value.items()[1].find(Value(4)));
  EXPECT_EQ(storage->connection()->exported_count(), exports_before + 1);  // the canary
  wait(writer->call_remote("write", {Value(0), Value(to_bytes("cross-pr"))}));
  wait(writer->call_remote("close", {}));
  // Closing ends the server's watch: it releases our canary.
  wait(storage->call_remote("get_version", {}));
  // The release arrives as a separate message at a time of the server's choosing, so the count is
  // polled and not read once.
  EXPECT_TRUE(
      eventually([&] { return storage->connection()->exported_count() == exports_before; }));

  Payload buckets = wait(storage->call("get_buckets", Payload(Value::list({Value(SI)}))));
  auto reader = buckets.remote(*buckets.value.find(Value(4)));
  // 100 bytes are asked for, but the share ends after 8 and the read stops there.
  EXPECT_EQ(wait(reader->call_remote("read", {Value(0), Value(100)})).as_bytes(),
            to_bytes("cross-pr"));
  EXPECT_TRUE(fs::exists(bucket_dir() + "/4"));
}

TEST_F(ProcessTest, AReferencePassedToTheServerIsCalledBack) {
  start_server();
  auto callback = wait(client->get_reference(callback_furl));
  auto observer = std::make_shared<Observer>();
  Payload args;
  args.value = Value::list({args.add(observer)});
  // The observer returns an even number, so 15 cannot be its answer passed straight back: the
  // server process has worked on the result before answering.
  EXPECT_EQ(wait(callback->call("call_back", std::move(args))).value.as_int64(), 15);
  EXPECT_EQ(observer->calls, 1);
}

TEST_F(ProcessTest, TheServerRefusesBreakingCallsBeforeItsStorageIsTouched) {
  start_server();
  auto storage = wait(client->get_reference(furl));
  Value::List numbers;
  // The numbers are all different, so the set really holds 257 members, more than the call
  // accepts.
  for (int i = 0; i < 257; ++i) numbers.emplace_back(i);
  EXPECT_THAT(failure<rpc::Violation>(storage->call(
                  "allocate_buckets", allocate_args(Value::set(std::move(numbers)), 8))),
              HasSubstr("sharenums"));
  // A secret one byte short of 32 is refused, and the message names the argument at fault.
  EXPECT_THAT(failure<rpc::Violation>(storage->call(
                  "allocate_buckets", allocate_args(Value::set({Value(0)}), 8, Bytes(31, 1)))),
              HasSubstr("renew_secret"));
  EXPECT_THAT(failure<rpc::Violation>(
                  storage->call_remote("renew_lease", {Value(SI), Value(testing::secret(1))})),
              HasSubstr("no operation 'renew_lease'"));
  // Neither a finished share nor a started upload may be there: the refusals came before any file
  // was made.
  EXPECT_FALSE(fs::exists(bucket_dir()));
  EXPECT_EQ(incoming_files(), 0u);
  // The connection survives refusals.
  wait(storage->call_remote("get_version", {}));
}

TEST_F(ProcessTest, ARestartedServerKeepsItsFurlAndTheReconnectorFindsIt) {
  start_server();
  int connections = 0;
  Deferred<void> first, second;
  std::shared_ptr<RemoteReference> current;
  // The callback runs once for each connection and keeps the newest reference. It captures locals
  // of this test, which is why the reconnector is stopped before they go out of scope.
  auto reconnector = client->connect_to(furl, [&](std::shared_ptr<RemoteReference> ref) {
    current = std::move(ref);
    (++connections == 1 ? first : second).callback();
  });
  wait(first);
  std::string old_furl = furl;
  std::uint16_t port = server_port();
  server->kill();
  // Wait for this state before the clock is moved: until the loss is noticed there is no retry
  // timer to run out.
  ASSERT_TRUE(eventually([&] { return reconnector->getReconnectionInfo().state == "waiting"; }));

  // The old port is needed because the FURL contains it, and the FURL must come out the same.
  start_server(port);
  EXPECT_EQ(furl, old_furl);
  // The retry waits on the loop's clock, so moving it forward saves the real delay. The server has
  // to be listening by now, or the attempt would find nobody.
  loop.advance(rpc::Reconnector::INITIAL_DELAY);
  wait(second);
  EXPECT_EQ(connections, 2);
  EXPECT_EQ(reconnector->getReconnectionInfo().state, "connected");
  EXPECT_TRUE(wait(current->call_remote("get_version", {})).is_map());
  reconnector->stopConnecting();
}

TEST_F(ProcessTest, AKilledUploaderLosesItsUnclosedShareThroughTheCanary) {
  start_server();
  tests::ChildProcess uploader({STORAGE_PROCESS, "upload", furl, to_hex(SI), std::to_string(1000)});
  // By this line share 0 is closed and share 1 is open with part of its data, so the kill hits a
  // known state.
  uploader.wait_for_line("WROTE");
  EXPECT_EQ(incoming_files(), 1u);  // share 1, half written
  uploader.kill();
  // No close or abort was sent for share 1; only the lost connection can tell the server to drop
  // it.
  EXPECT_TRUE(eventually([&] { return incoming_files() == 0; }));
  EXPECT_TRUE(fs::exists(bucket_dir() + "/0"));  // closed before the kill
  EXPECT_FALSE(fs::exists(bucket_dir() + "/1"));
}

TEST_F(ProcessTest, APeerWhoseCertificateIsNotItsClaimedTubIdGetsNothing) {
  start_server();
  rpc::Furl target = rpc::Furl::parse(furl);
  rpc::NodeCertificate mine = rpc::NodeCertificate::generate();
  rpc::NodeCertificate other = rpc::NodeCertificate::generate();
  // The frame is built once and sent unchanged in both cases, so a different outcome cannot come
  // from the request.
  Bytes lookup = rpc::testing::frame_of(
      Value::list({Value(rpc::wire::CALL), Value(1), Value(0), Value(std::string("lookup")),
                   Value::list({Value(target.swissnum)})}));
  struct Case {
    std::string claimed;
    bool answered;
  };
  // Both peers present the certificate "mine" and differ only in the tub id they claim. The first
  // case shows that the lookup is answered when the two agree, which gives the silence in the
  // second its meaning.
  for (const Case& c : {Case{mine.tub_id(), true}, Case{other.tub_id(), false}}) {
    // The coroutine reads its captures through this lambda object, so the lambda must be a named
    // variable that outlives the wait below; a temporary would be gone at the first resume.
    auto exchange = [&]() -> boost::asio::awaitable<std::optional<Value>> {
      rpc::testing::RawPeer peer =
          co_await rpc::testing::raw_connect(server_port(), target.tub_id, c.claimed, mine);
      co_await rpc::testing::raw_write(peer, lookup);
      co_return co_await rpc::testing::raw_read_frame(peer);
    };
    std::optional<Value> answer = wait(rpc::to_deferred(loop.io(), exchange()));
    ASSERT_EQ(answer.has_value(), c.answered) << c.claimed;
    if (answer) {
      EXPECT_EQ(answer->items()[0], Value(rpc::wire::ANSWER));
    }
  }
}

}  // namespace
}  // namespace merva::storage
