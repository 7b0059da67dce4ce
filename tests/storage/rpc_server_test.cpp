// The storage server on RPC, two tubs in one process: uploads and reads
// through the bucket objects, the canary that aborts an upload whose caller
// disconnects, the close handler, schema refusals before the server runs,
// mutable operations, and secrets that never reach a log or an error text.
#include "node/storage/rpc_server.hpp"

// GCC 12 reports false "may be used uninitialized" warnings inside
// std::variant when many Values are built in one initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "node/rpc/tub.hpp"
#include "node/storage/common.hpp"
#include "node/util/base32.hpp"
#include "tests/storage/rpc_test_util.hpp"
#include "tests/storage/test_util.hpp"
#include "tests/util/capture.hpp"

namespace merva::storage {
namespace {

using rpc::Payload;
using rpc::RemoteReference;
using ::testing::HasSubstr;
using testing::secret;
namespace fs = std::filesystem;

// Sixteen bytes, a length that both the schema and the storage server accept. Tests that need a
// wrong length pass their own index to allocate_args.
const Bytes SI = from_hex("00112233445566778899aabbccddeeff");

// Both tubs run on the one loop inherited from LoopTest, so waiting for a client result also
// drives the server side that has to produce it. Nothing moves on the other side until a test
// waits or polls.
class RpcServerTest : public testing::LoopTest {
 protected:
  // The body runs after the member initializers below, so the server and both tubs exist by now.
  // Port 0 lets the system pick a free port; listen_on returns the real one, which goes into the
  // location before registration, whose result the client then connects with.
  RpcServerTest() {
    std::uint16_t port = server_tub->listen_on("tcp:0:interface=127.0.0.1");
    server_tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
    remote = std::make_shared<RpcStorageServer>(server);
    storage = wait(client->get_reference(server_tub->register_reference(remote)));
  }

  // The decoded answer of allocate_buckets. A requested number can be missing from both members,
  // for instance when its upload is already open elsewhere.
  struct Allocation {
    std::set<std::int64_t> alreadygot;
    std::map<std::int64_t, std::shared_ptr<RemoteReference>> writers;
  };
  // The index and the renew secret are parameters so that the refusal tests can send wrong lengths
  // while the other arguments stay valid.
  Payload allocate_args(const std::vector<std::int64_t>& shnums, std::uint64_t size,
                        Bytes renew = secret(0x11), Bytes storage_index = SI) {
    Payload args;
    // The canary travels beside the value: add() attaches the object to the payload and returns
    // the marker that takes its place as the last of the six arguments.
    Value marker = args.add(canary);
    Value::List numbers;
    for (auto n : shnums) numbers.emplace_back(n);
    args.value =
        Value::list({Value(std::move(storage_index)), Value(std::move(renew)), Value(secret(0x22)),
                     Value::set(std::move(numbers)), Value(size), std::move(marker)});
    return args;
  }
  Allocation allocate(const std::vector<std::int64_t>& shnums, std::uint64_t size) {
    Payload result = wait(storage->call("allocate_buckets", allocate_args(shnums, size)));
    Allocation allocation;
    for (const Value& n : result.value.items()[0].items())
      allocation.alreadygot.insert(n.as_int64());
    // The map holds markers, not references. Only the payload they came in can resolve them, which
    // is why allocate uses call() and keeps the whole result.
    for (const auto& [n, marker] : result.value.items()[1].as_map()) {
      allocation.writers[n.as_int64()] = result.remote(marker);
    }
    return allocation;
  }
  // Waiting here makes a refused write throw at once in the calling test, and keeps successive
  // writes in order.
  void write(RemoteReference& writer, std::uint64_t offset, Bytes data) {
    wait(writer.call_remote("write", {Value(offset), Value(std::move(data))}));
  }

  std::string share_path(int shnum) const {
    return server->sharedir() + "/" + storage_index_to_dir(SI) + "/" + std::to_string(shnum);
  }
  // Only regular files count, so directories left behind do not matter. With the error_code
  // overloads a directory that is missing or cannot be opened gives the end iterator, and the
  // answer is then true.
  bool incoming_empty() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(server->incomingdir(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) return false;
    }
    return true;
  }

  // The order of these members matters. The server's initializer uses dir, and destruction runs in
  // reverse, so the directory outlasts the server and the tubs, and the loop in the base class
  // outlasts them all.
  testing::TempDir dir;
  // Free space is fixed at 2^30 bytes, so the results do not depend on the disk the test runs on.
  std::shared_ptr<StorageServer> server = std::make_shared<StorageServer>(
      dir / "storage", testing::nodeid(0x77),
      StorageServerOptions{.free_space = [] { return std::optional<std::uint64_t>(1u << 30); }},
      loop);
  std::unique_ptr<rpc::Tub> server_tub = rpc::Tub::create(loop, std::nullopt);
  std::unique_ptr<rpc::Tub> client = rpc::Tub::create(loop, std::nullopt);
  std::shared_ptr<RpcStorageServer> remote;
  std::shared_ptr<RemoteReference> storage;
  // One object serves all allocations of a test; it needs no methods, because its only use is to
  // tie an upload to the caller's connection.
  std::shared_ptr<rpc::Referenceable> canary = std::make_shared<rpc::Referenceable>();
};

TEST_F(RpcServerTest, UploadThenReadThroughTheBucketObjects) {
  Value version = wait(storage->call_remote("get_version", {}));
  EXPECT_EQ(version, server->get_version());

  Allocation first = allocate({0, 1}, 10);
  EXPECT_TRUE(first.alreadygot.empty());
  ASSERT_EQ(first.writers.size(), 2u);
  // Share 0 becomes "aaaaaaAAAA" and share 1 "bbbbbbBBBB", each from two writes that meet at
  // offset 6.
  for (auto& [n, writer] : first.writers) {
    write(*writer, 0, Bytes(6, std::uint8_t('a' + n)));
    write(*writer, 6, Bytes(4, std::uint8_t('A' + n)));
    wait(writer->call_remote("close", {}));
  }
  // Both are stored now: the next allocation gets them back as already held.
  Allocation second = allocate({0, 1, 2}, 10);
  EXPECT_EQ(second.alreadygot, (std::set<std::int64_t>{0, 1}));
  // Only share 2 gets a writer. It stays open, which is why get_buckets below still finds two
  // shares and not three.
  EXPECT_EQ(second.writers.size(), 1u);

  Payload buckets = wait(storage->call("get_buckets", Payload(Value::list({Value(SI)}))));
  ASSERT_EQ(buckets.value.size(), 2u);
  auto reader = buckets.remote(*buckets.value.find(Value(1)));
  // Bytes 4 to 7 lie across the border of the two writes: two from the first, two from the second.
  EXPECT_EQ(wait(reader->call_remote("read", {Value(4), Value(4)})).as_bytes(), to_bytes("bbBB"));
  // A read past the end is cut short at the end of the data.
  EXPECT_EQ(wait(reader->call_remote("read", {Value(8), Value(100)})).as_bytes(), to_bytes("BB"));
}

TEST_F(RpcServerTest, CallerDisconnectAbortsOnlyTheUnclosedWriter) {
  Allocation allocation = allocate({0, 1}, 4);
  write(*allocation.writers[0], 0, to_bytes("done"));
  wait(allocation.writers[0]->call_remote("close", {}));
  write(*allocation.writers[1], 0, to_bytes("ha"));
  // Two writers were watched; the close took share 0 off, so the disconnect has just share 1 to
  // abort, with two of its four bytes written.
  EXPECT_EQ(remote->watched_count(), 1u);

  client->stop();
  // The server tub learns of the lost connection only while the loop runs, at a time the test
  // clock does not control, so the condition is polled.
  ASSERT_TRUE(eventually([&] { return remote->watched_count() == 0; }));
  EXPECT_TRUE(incoming_empty());
  EXPECT_TRUE(fs::exists(share_path(0)));
  EXPECT_FALSE(fs::exists(share_path(1)));
}

TEST_F(RpcServerTest, ClosedWriterIsNoLongerWatchedAndItsCanaryIsReleased) {
  // The connection may export other objects too, so the test compares with this count rather than
  // with a fixed number.
  std::size_t exports_before = storage->connection()->exported_count();
  Allocation allocation = allocate({0}, 4);
  EXPECT_EQ(storage->connection()->exported_count(), exports_before + 1);  // the canary
  write(*allocation.writers[0], 0, to_bytes("data"));
  wait(allocation.writers[0]->call_remote("close", {}));
  EXPECT_EQ(remote->watched_count(), 0u);
  // The server let its hold on the canary go; a later call flushes the release.
  wait(storage->call_remote("get_version", {}));
  EXPECT_TRUE(
      eventually([&] { return storage->connection()->exported_count() == exports_before; }));

  // With the watch gone, the disconnect has no writer left to abort, and the finished share must
  // stay in place.
  client->stop();
  loop.poll();
  EXPECT_TRUE(fs::exists(share_path(0)));
}

TEST_F(RpcServerTest, WritersMadeWithoutRpcPassThroughTheCloseHandler) {
  Allocation rpc_made = allocate({0}, 4);
  // As the HTTPS storage server would: straight from the storage server.
  auto direct = server->allocate_buckets(SI, secret(0x33), secret(0x34), {1}, 4);
  direct.allocated.at(1)->write(0, to_bytes("http"));
  direct.allocated.at(1)->close();
  // The close handler is called for this writer as well, though the RPC layer never made it. The
  // count must stay at 1: an unknown writer must not remove the watch on another one.
  EXPECT_EQ(remote->watched_count(), 1u);
  // An abort ends the watch just as a close does, but leaves no share behind.
  wait(rpc_made.writers[0]->call_remote("abort", {}));
  EXPECT_EQ(remote->watched_count(), 0u);
  EXPECT_TRUE(fs::exists(share_path(1)));
  EXPECT_FALSE(fs::exists(share_path(0)));
}

TEST_F(RpcServerTest, AddLeaseRecordsOwnerNumberOne) {
  Allocation allocation = allocate({0}, 4);
  write(*allocation.writers[0], 0, to_bytes("data"));
  wait(allocation.writers[0]->call_remote("close", {}));
  wait(storage->call_remote("add_lease", {Value(SI), Value(secret(0x55)), Value(secret(0x56))}));
  std::vector<std::uint32_t> owners;
  // The upload left a lease with owner number 0. The secrets 0x55 and 0x56 match no lease there,
  // so add_lease appends a second one instead of renewing the first.
  for (const auto& lease : server->get_leases(SI)) owners.push_back(lease->owner_num());
  EXPECT_EQ(owners, (std::vector<std::uint32_t>{0, 1}));
  // A storage index without shares is answered normally.
  wait(storage->call_remote("add_lease",
                            {Value(Bytes(16, 0x01)), Value(secret(0x55)), Value(secret(0x56))}));
}

TEST_F(RpcServerTest, CallsBreakingTheSchemaNeverReachTheServer) {
  struct Case {
    const char* name;
    Payload args;
  };
  Value::List numbers;
  for (int i = 0; i < 257; ++i) numbers.emplace_back(i);
  Payload many = allocate_args({0}, 4);
  // Item 3 is the set of share numbers, here 0 to 256. The rest of the payload, with its canary
  // marker, stays valid, so the set alone can cause the refusal.
  many.value.items()[3] = Value::set(std::move(numbers));
  std::vector<Case> cases;
  cases.push_back({"257 share numbers", std::move(many)});
  cases.push_back({"17-byte storage index", allocate_args({0}, 4, secret(0x11), Bytes(17, 1))});
  cases.push_back({"31-byte renew secret", allocate_args({0}, 4, Bytes(31, 0x11))});
  cases.push_back({"33-byte renew secret", allocate_args({0}, 4, Bytes(33, 0x11))});
  for (auto& c : cases) {
    // The exception type tells the layers apart: a Violation comes from the schema, while an error
    // raised by the storage server arrives as a RemoteException.
    EXPECT_THAT((failure<rpc::Violation>(storage->call("allocate_buckets", std::move(c.args)))),
                HasSubstr("peer refused allocate_buckets"))
        << c.name;
  }
  // Served by the storage server, but not declared remotely.
  EXPECT_THAT(failure<rpc::Violation>(
                  storage->call_remote("renew_lease", {Value(SI), Value(secret(0x11))})),
              HasSubstr("no operation 'renew_lease'"));
  EXPECT_FALSE(fs::exists(server->sharedir() + "/" + storage_index_to_dir(SI)));
  EXPECT_TRUE(incoming_empty());
  // 15 bytes pass the schema; the storage server itself refuses them.
  EXPECT_THAT(failure<rpc::RemoteException>(storage->call(
                  "allocate_buckets", allocate_args({0}, 4, secret(0x11), Bytes(15, 1)))),
              HasSubstr("storage index"));
}

TEST_F(RpcServerTest, MutableSlotsOverRpc) {
  // Builds the four arguments for share 3: the index, three secrets, one test with one write at
  // offset 0 and no new length, and a read of the first five bytes.
  auto tw = [](const Bytes& write_enabler, Value test, Bytes data) {
    Value vectors(ValueMap{
        {Value(3), Value::tuple({std::move(test),
                                 Value::list({Value::tuple({Value(0), Value(std::move(data))})}),
                                 Value()})}});
    return std::vector<Value>{
        Value(SI), Value::tuple({Value(write_enabler), Value(secret(0x11)), Value(secret(0x22))}),
        std::move(vectors), Value::list({Value::tuple({Value(0), Value(5)})})};
  };
  // A new share: the test (0, 1, "eq", "") holds only while it does not exist.
  Value absent =
      Value::list({Value::tuple({Value(0), Value(1), Value(to_bytes("eq")), Value(Bytes())})});
  Value first = wait(storage->call_remote("slot_testv_and_readv_and_writev",
                                          tw(secret(0x44), absent, to_bytes("hello world"))));
  EXPECT_EQ(first.repr(), Value::list({Value(true), Value(ValueMap{})}).repr());
  // The share now exists, so reading one byte at 0 gives "h", which differs from the empty string,
  // and the test fails.
  Value again = wait(storage->call_remote("slot_testv_and_readv_and_writev",
                                          tw(secret(0x44), absent, to_bytes("HELLO"))));
  // The read vector saw the share before the (refused) write.
  EXPECT_EQ(again.repr(),
            Value::list({Value(false),
                         Value(ValueMap{{Value(3), Value::list({Value(to_bytes("hello"))})}})})
                .repr());
  // The empty share list asks for all shares of the slot. Bytes 6 to 10 of "hello world" are
  // "world".
  Value read = wait(storage->call_remote(
      "slot_readv", {Value(SI), Value::list(), Value::list({Value::tuple({Value(6), Value(5)})})}));
  EXPECT_EQ(read.repr(),
            Value(ValueMap{{Value(3), Value::list({Value(to_bytes("world"))})}}).repr());

  // The empty test list always holds, so only the write enabler, 0x45 against the recorded 0x44,
  // can stop this call. The loop is run by hand because failure() returns just the text, and the
  // type name is checked too.
  auto d = storage->call_remote("slot_testv_and_readv_and_writev",
                                tw(secret(0x45), Value::list(), to_bytes("x")));
  loop.run_until(d, 20);
  try {
    d.value();
    FAIL() << "a wrong write enabler was accepted";
  } catch (const rpc::RemoteException& e) {
    EXPECT_EQ(e.type_name(), "BadWriteEnablerError");
    EXPECT_THAT(e.remote_message(), HasSubstr("The write enabler was recorded by nodeid"));
  }
}

TEST_F(RpcServerTest, SecretsReachNoLogAndNoErrorText) {
  util::testing::Captured captured;
  std::vector<std::string> texts;
  // Collects the text fields of the structured events as they are logged; the formatted lines come
  // from captured at the end.
  auto observer = util::framework_log().add_observer([&](const util::LogFields& event) {
    for (const auto& field : event) {
      if (const std::string* text = field.value.text()) texts.push_back(*text);
    }
  });
  const Bytes enabler = secret(0x5a), renew = secret(0x5b), short_renew(31, 0x5c);
  const Bytes slot(16, 0x99);  // mutable, apart from the immutable SI below
  auto tw = [&](const Bytes& we) {
    return std::vector<Value>{
        Value(slot), Value::tuple({Value(we), Value(renew), Value(secret(0x5d))}),
        Value(ValueMap{
            {Value(0), Value::tuple({Value::list(),
                                     Value::list({Value::tuple({Value(0), Value(to_bytes("x"))})}),
                                     Value()})}}),
        Value::list()};
  };
  wait(storage->call_remote("slot_testv_and_readv_and_writev", tw(enabler)));
  texts.push_back(failure<rpc::RemoteException>(
      storage->call_remote("slot_testv_and_readv_and_writev", tw(secret(0x5e)))));
  // The 31-byte secret breaks the schema, so this text is written by the layer that has just
  // looked at the secret itself.
  texts.push_back(failure<rpc::Violation>(
      storage->call("allocate_buckets", allocate_args({0}, 4, short_renew))));
  texts.push_back(failure<rpc::RemoteException>(
      storage->call("allocate_buckets", allocate_args({0}, 4, renew, Bytes(15, 1)))));
  Allocation allocation = allocate({1}, 4);
  write(*allocation.writers[1], 0, to_bytes("ab"));
  client->stop();  // the upload is aborted, and that is logged
  ASSERT_TRUE(eventually([&] { return remote->watched_count() == 0; }));
  // The observer holds a reference to texts and must go before the function ends. It also has to
  // stop before the checks, which read that vector.
  util::framework_log().remove_observer(observer);

  for (const std::string& text : captured.logged(util::LogLevel::NOISY)) texts.push_back(text);
  // Without this the loops below would pass on an empty list.
  ASSERT_FALSE(texts.empty());
  for (const Bytes& s : {enabler, secret(0x5e), renew, short_renew}) {
    for (const std::string& form : {to_text(s), to_hex(s), to_text(util::b2a(s))}) {
      for (const std::string& text : texts) {
        // Comparing just the first 16 characters also finds a secret that was cut short. They
        // stand for 16 bytes in the raw form, 8 in hex and 10 in base32.
        EXPECT_EQ(text.find(form.substr(0, 16)), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace merva::storage
