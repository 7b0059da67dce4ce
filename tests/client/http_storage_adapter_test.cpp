// The HTTPS storage adapter against a storage server served over HTTPS in
// this process (the protocol switch of a tub on 127.0.0.1), on the test
// clock: the IStorageServer operations, the bucket writers and readers
// behind their fake remote references, the failure kinds callers see, and
// the two places where it is stricter than a plain translation (a close
// that cannot hang or pass off an incomplete share; a read of a missing
// mutable share that leaves it out).
#include "node/client/http_storage_adapter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "node/core/protocol_switch.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/rpc/remote.hpp"
#include "node/storage/common.hpp"
#include "node/storage/http_common.hpp"
#include "node/storage/http_site.hpp"
#include "node/storage/server.hpp"
#include "node/util/deferredutil.hpp"
#include "tests/introducer/fixture.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::client {
namespace {
using namespace merva::literals;

// The failure of d, rethrown as what it is, for EXPECT_THROW and friends.
template <class T>
std::exception_ptr failure_of(util::EventLoop& loop, Deferred<T> d) {
  loop.run_until(d, 30);
  EXPECT_TRUE(d.failed());
  return d.failure();
}

std::string text_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class HttpAdapterTest : public ::testing::Test {
 protected:
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d, 30);
    return d.value();
  }
  void SetUp() override {
    tub = create_tub_with_https_support(loop, std::nullopt);
    auto port = tub->listen_on("tcp:0:interface=127.0.0.1");
    tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
    storage = std::make_shared<storage::StorageServer>(dir / "storage", tub->node_id());
    nurl = *storage::add_storage_server(*protocol_switch_of(*tub), storage, "swissnum"_b).begin();
    client = wait(storage::StorageClientFactory().create_storage_client(nurl, loop));
    ss = _HTTPStorageServer::from_http_client(loop, client);
  }
  void TearDown() override {
    ss.reset();
    client.reset();
    tub->stop();
    loop.poll();
  }
  std::shared_ptr<_HTTPBucketWriter> writer_of(const std::shared_ptr<IRemoteReference>& ref) {
    auto fake = std::dynamic_pointer_cast<_FakeRemoteReference>(ref);
    return std::dynamic_pointer_cast<_HTTPBucketWriter>(fake->local_object());
  }
  AllocateBucketsResult allocate(const Bytes& si, std::set<ShareNumber> shares,
                                 std::uint64_t size) {
    return wait(ss->allocate_buckets(si, renew, cancel, shares, size, nullptr));
  }
  // A mutable share `n` holding `data`, written through the adapter.
  void write_mutable(const Bytes& si, ShareNumber n, const Bytes& data) {
    TestAndWriteVectorsForShares tw{{n, {{}, {{0, data}}, std::nullopt}}};
    EXPECT_TRUE(
        wait(ss->slot_testv_and_readv_and_writev(si, {write_enabler, renew, cancel}, tw, {}))
            .written);
  }

  tests::TempDir dir;
  util::EventLoop loop{util::ClockKind::test};
  std::unique_ptr<rpc::Tub> tub;
  std::shared_ptr<storage::StorageServer> storage;
  std::string nurl;
  std::shared_ptr<storage::StorageClient> client;
  std::shared_ptr<_HTTPStorageServer> ss;
  Bytes si = "si-of-sixteen-by"_b;
  Bytes renew = Bytes(32, 1), cancel = Bytes(32, 2), write_enabler = Bytes(32, 3);
};

TEST_F(HttpAdapterTest, UploadAndReadAnImmutableShareThroughFakeReferences) {
  auto allocated = allocate(si, {0, 1}, 10);
  EXPECT_TRUE(allocated.alreadygot.empty());
  ASSERT_EQ(allocated.allocated.size(), 2u);
  auto& w = allocated.allocated.at(0);
  // Both halves handed over before either answer arrives (the second goes
  // out once the first is answered); close waits for the last.
  Deferred<Value> first = w->call_remote("write", {Value(0), Value("01234"_b)});
  Deferred<Value> second = w->call_remote("write", {Value(5), Value("56789"_b)});
  Deferred<Value> closed = w->call_remote("close", {});
  EXPECT_FALSE(closed.called());
  EXPECT_TRUE(wait(closed).is_none());
  EXPECT_TRUE(first.called() && second.called());
  EXPECT_TRUE(writer_of(w)->finished());

  auto again = allocate(si, {0, 1}, 10);
  EXPECT_EQ(again.alreadygot, (std::set<ShareNumber>{0}));
  auto buckets = wait(ss->get_buckets(si));
  ASSERT_EQ(buckets.size(), 1u);
  auto& r = buckets.at(0);
  EXPECT_EQ(wait(r->call_remote("read", {Value(2), Value(5)})), Value("23456"_b));
  EXPECT_EQ(wait(r->call_remote("read", {Value(2), Value(0)})), Value(Bytes()));
  EXPECT_EQ(wait(r->call_remote("read", {Value(8), Value(100)})), Value("89"_b));
}

TEST_F(HttpAdapterTest, EachAllocationHasItsOwnUploadSecret) {
  auto first = allocate(si, {0}, 4);
  auto second = allocate(si, {1}, 4);
  auto w0 = writer_of(first.allocated.at(0));
  auto w1 = writer_of(second.allocated.at(1));
  EXPECT_EQ(w0->upload_secret().size(), 20u);
  EXPECT_NE(w0->upload_secret(), w1->upload_secret());
  // The first call's secret does not open the share of the second.
  _HTTPBucketWriter intruder(loop, client, si, 1, w0->upload_secret());
  auto failure = failure_of(loop, intruder.write(0, "abcd"_b));
  EXPECT_THROW(std::rethrow_exception(failure), storage::ClientException);
  wait(first.allocated.at(0)->call_remote("write", {Value(0), Value("abcd"_b)}));
  wait(second.allocated.at(1)->call_remote("write", {Value(0), Value("wxyz"_b)}));
}

TEST_F(HttpAdapterTest, CloseOfAnIncompleteShareFailsNamingIt) {
  auto allocated = allocate(si, {3}, 10);
  auto& w = allocated.allocated.at(3);
  wait(w->call_remote("write", {Value(0), Value("01234"_b)}));
  std::string text = text_of(failure_of(loop, w->call_remote("close", {})));
  EXPECT_NE(text.find("share 3 of " + storage::si_to_human_readable(si)), std::string::npos)
      << text;
  EXPECT_NE(text.find("closed before the server reported the share complete"), std::string::npos);
  EXPECT_TRUE(wait(ss->get_buckets(si)).empty());
}

TEST_F(HttpAdapterTest, CloseFailsAfterItsBoundWhenAWriteIsNeverAnswered) {
  // A server that accepts the connection and then says nothing.
  boost::asio::ip::tcp::acceptor silent(loop.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket accepted(loop.io());
  silent.async_accept(accepted, [](boost::system::error_code) {});
  storage::Nurl parsed = storage::parse_nurl(nurl);
  parsed.port = silent.local_endpoint().port();
  auto mute = wait(storage::StorageClientFactory().create_storage_client(parsed.to_string(), loop));
  auto writer = std::make_shared<_HTTPBucketWriter>(loop, mute, si, 0, Bytes(20, 7));
  _FakeRemoteReference ref(writer);
  Deferred<Value> write = ref.call_remote("write", {Value(0), Value("data"_b)});
  Deferred<Value> closed = ref.call_remote("close", {});
  introducer::testing::wait_until(loop, [&] { return accepted.is_open(); });
  loop.advance(_HTTPBucketWriter::CLOSE_TIMEOUT - 1);
  EXPECT_FALSE(closed.called());
  loop.advance(1);
  std::string text = text_of(failure_of(loop, closed));
  EXPECT_NE(text.find("share 0 of"), std::string::npos) << text;
  EXPECT_NE(text.find("no completion report"), std::string::npos) << text;
  accepted.close();
  silent.close();
  loop.run_until(write, 30);
  EXPECT_TRUE(write.failed());
  static_cast<void>(write.failure());
}

// A share's writes go out one at a time, each once the one before was
// answered: side by side on two pooled connections the server could take
// them out of order. Once one fails, those waiting fail with it, unsent.
TEST_F(HttpAdapterTest, AShareHasOneWriteOnTheWireAtATime) {
  using boost::asio::ip::tcp;
  // A server that accepts every connection and then says nothing.
  tcp::acceptor silent(loop.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::shared_ptr<tcp::socket>> accepted;
  std::function<void()> accept = [&] {
    auto socket = std::make_shared<tcp::socket>(loop.io());
    silent.async_accept(*socket, [&, socket](boost::system::error_code ec) {
      if (ec) return;
      accepted.push_back(socket);
      accept();
    });
  };
  accept();
  storage::Nurl parsed = storage::parse_nurl(nurl);
  parsed.port = silent.local_endpoint().port();
  auto mute = wait(storage::StorageClientFactory().create_storage_client(parsed.to_string(), loop));
  _FakeRemoteReference share(std::make_shared<_HTTPBucketWriter>(loop, mute, si, 0, Bytes(20, 7)));
  _FakeRemoteReference other(std::make_shared<_HTTPBucketWriter>(loop, mute, si, 1, Bytes(20, 8)));
  std::vector<Deferred<Value>> writes;
  for (std::uint64_t i = 0; i < 3; ++i) {
    writes.push_back(share.call_remote("write", {Value(4 * i), Value("data"_b)}));
  }
  // Another share's write, asked for after them, takes the next connection.
  Deferred<Value> beside = other.call_remote("write", {Value(0), Value("data"_b)});
  introducer::testing::wait_until(loop, [&] { return accepted.size() == 2; });
  loop.poll();
  EXPECT_EQ(accepted.size(), 2u);
  for (auto& d : writes) EXPECT_FALSE(d.called());
  accepted.front()->close();
  accepted.back()->close();
  loop.run_until(writes.front(), 30);
  // The first write's failure fails the others in the same turn.
  for (auto& d : writes) {
    ASSERT_TRUE(d.failed());
    EXPECT_EQ(text_of(d.failure()), text_of(writes.front().failure()));
  }
  loop.run_until(beside, 30);
  static_cast<void>(beside.failure());
  EXPECT_EQ(accepted.size(), 2u);
  // And any write after them.
  Deferred<Value> later = share.call_remote("write", {Value(12), Value("data"_b)});
  ASSERT_TRUE(later.failed());
  static_cast<void>(later.failure());
  silent.close();
  loop.poll();
}

TEST_F(HttpAdapterTest, BucketFailuresArriveAsRemoteExceptionsOrViolations) {
  auto allocated = allocate(si, {0}, 4);
  auto& w = allocated.allocated.at(0);
  wait(w->call_remote("abort", {}));
  // The server no longer knows the upload: the status travels as the
  // RPC layer's remote failure, with (code, message, body).
  auto failure = failure_of(loop, w->call_remote("abort", {}));
  try {
    std::rethrow_exception(failure);
  } catch (const rpc::RemoteException& e) {
    EXPECT_EQ(e.type_name(), "ClientException");
    EXPECT_EQ(e.args().items().at(0), Value(404));
  }
  EXPECT_THROW(std::rethrow_exception(failure_of(loop, w->call_remote("read", {}))),
               rpc::Violation);
  EXPECT_THROW(std::rethrow_exception(failure_of(loop, w->call_remote("write", {Value(0)}))),
               rpc::Violation);
}

TEST_F(HttpAdapterTest, LeasesAndAdvisoriesForSharesTheServerLacksSucceed) {
  wait(ss->add_lease("no-such-index-00"_b, renew, cancel));
  wait(ss->advise_corrupt_share("immutable"_b, "no-such-index-00"_b, 0, "bad"_b));
  wait(ss->advise_corrupt_share("mutable"_b, "no-such-index-00"_b, 0, "bad"_b));
  EXPECT_EQ(text_of(failure_of(loop, ss->advise_corrupt_share("other"_b, si, 0, "bad"_b))),
            "Unknown share type");

  auto allocated = allocate(si, {0}, 2);
  wait(allocated.allocated.at(0)->call_remote("write", {Value(0), Value("ab"_b)}));
  wait(ss->add_lease(si, renew, cancel));
  auto buckets = wait(ss->get_buckets(si));
  wait(buckets.at(0)->call_remote("advise_corrupt_share", {Value("bad \xff"_b)}));
  std::size_t reports = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(dir / "storage/corruption-advisories")) {
    std::stringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    EXPECT_NE(text.str().find("bad "), std::string::npos);
    ++reports;
  }
  EXPECT_EQ(reports, 1u);
}

TEST(ReasonTextTest, KeepsUtf8AndEscapesEveryOtherByte) {
  struct Case {
    Bytes in;
    std::string out;
  };
  for (const auto& [in, out] : std::vector<Case>{
           {"plain"_b, "plain"},
           {to_bytes("caf\xc3\xa9"), "caf\xc3\xa9"},
           {Bytes{'a', 0xff, 'b'}, "a\\xffb"},
           {Bytes{0xc3}, "\\xc3"},                        // cut short
           {Bytes{0xc0, 0xaf}, "\\xc0\\xaf"},             // overlong
           {Bytes{0xed, 0xa0, 0x80}, "\\xed\\xa0\\x80"},  // a surrogate
           {Bytes{0xf0, 0x9f, 0x98, 0x80}, "\xf0\x9f\x98\x80"},
       }) {
    EXPECT_EQ(reason_text(in), out) << to_hex(in);
  }
}

TEST_F(HttpAdapterTest, MutableReadsLeaveOutSharesTheServerLacks) {
  write_mutable(si, 0, "zero-data"_b);
  write_mutable(si, 2, "two--data"_b);
  ReadVector readv{{0, 4}, {5, 4}};
  ReadData all = wait(ss->slot_readv(si, {}, readv));
  EXPECT_EQ(all, (ReadData{{0, {"zero"_b, "data"_b}}, {2, {"two-"_b, "data"_b}}}));
  // Share 5 is not on the server: left out, as the RPC server answers.
  ReadData some = wait(ss->slot_readv(si, {2, 5}, readv));
  EXPECT_EQ(some, (ReadData{{2, {"two-"_b, "data"_b}}}));
  EXPECT_TRUE(wait(ss->slot_readv("no-such-index-00"_b, {1}, readv)).empty());
  EXPECT_TRUE(wait(ss->slot_readv("no-such-index-00"_b, {}, readv)).empty());
}

TEST_F(HttpAdapterTest, MutableReadsKeepTheirArgumentsPastTheFirstWait) {
  write_mutable(si, 0, "zero-data"_b);
  // The share list and read vector are temporaries, gone when the call
  // returns: the read must not look at them after its first wait.
  Deferred<ReadData> every = ss->slot_readv(si, std::vector<ShareNumber>{}, ReadVector{{0, 4}});
  Deferred<ReadData> one = ss->slot_readv(si, std::vector<ShareNumber>{0}, ReadVector{{5, 4}});
  EXPECT_EQ(wait(every), (ReadData{{0, {"zero"_b}}}));
  EXPECT_EQ(wait(one), (ReadData{{0, {"data"_b}}}));
}

TEST_F(HttpAdapterTest, TestAndWriteAnswersAndAWrongWriteEnabler) {
  write_mutable(si, 0, "first"_b);
  TestAndWriteVectorsForShares tw{{0, {{{0, 5, "wrong"_b}}, {{0, "later"_b}}, std::nullopt}}};
  TestAndWriteResult result =
      wait(ss->slot_testv_and_readv_and_writev(si, {write_enabler, renew, cancel}, tw, {{0, 5}}));
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.read_data, (ReadData{{0, {"first"_b}}}));

  auto failure = failure_of(
      loop, ss->slot_testv_and_readv_and_writev(si, {Bytes(32, 9), renew, cancel}, tw, {}));
  try {
    std::rethrow_exception(failure);
  } catch (const rpc::RemoteException& e) {
    EXPECT_EQ(e.remote_message(),
              "Unauthorized write, possibly you passed the wrong write enabler?");
  }
}

TEST_F(HttpAdapterTest, VersionCarriesTheCapabilityFlags) {
  Value version = wait(ss->get_version());
  const Value& protocol = version.at(Value(storage_protocol_v1()));
  EXPECT_EQ(protocol.at(Value("fills-holes-with-zero-bytes"_b)), Value(true));
}

}  // namespace
}  // namespace merva::client
