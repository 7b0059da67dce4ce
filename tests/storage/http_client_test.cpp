// The HTTPS storage client: which NURLs it dials and how, the key pin
// (expired certificates with the pinned key pass, other keys fail), and
// connection reuse through the pool.
#include "node/storage/http_client.hpp"

#include <gtest/gtest.h>

#include "node/rpc/certificate.hpp"
#include "node/rpc/tub.hpp"
#include "node/storage/http_schema.hpp"
#include "node/util/cbor.hpp"
#include "tests/storage/http_test_util.hpp"

namespace merva::storage {
namespace {

using testing::HttpNode;
using testing::run;
using Handlers = std::map<std::string, std::string>;

// Swaps only the pin and keeps host, port and swissnum, so a failure with the new NURL can be put
// down to the key alone.
std::string replace_hash(const std::string& nurl, const std::string& hash) {
  Nurl parsed = parse_nurl(nurl);
  parsed.spki_hash = hash;
  return parsed.to_string();
}

// A Tor handler that records the hints it was asked for and never connects.
class RecordingTor final : public rpc::HintHandler {
 public:
  std::string name() const override { return "tor"; }
  boost::asio::awaitable<boost::asio::ip::tcp::socket> connect(std::string hint) override {
    // The hint is recorded before the throw, so the test can see where the client wanted to go
    // although no connection comes about.
    hints.push_back(hint);
    throw std::runtime_error("no Tor here");
    // Never reached, but a co_return or co_await in the body is what makes this a coroutine.
    // Without it the exception would leave connect() at the call instead of coming out of the
    // awaitable.
    co_return boost::asio::ip::tcp::socket(co_await boost::asio::this_coro::executor);
  }
  std::vector<std::string> hints;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // The failure text of creating a client for `nurl` with `factory`.
  std::string refusal(StorageClientFactory& factory, const std::string& nurl) {
    auto d = factory.create_storage_client(nurl, loop_);
    loop_.run_until(d, 5);
    try {
      d.value();
    } catch (const UnreachableNurlError& e) {
      return e.what();
    }
    return "accepted";
  }
  util::EventLoop loop_;
};

// No test that uses this pin completes a TLS handshake, so it has to parse but never has to match
// a key.
const std::string HASH(43, 'a');

TEST_F(HttpClientTest, RefusesNurlsItMustNotDial) {
  StorageClientFactory tcp;
  // One flaw each: an unknown version in the fragment, a scheme other than pb, and no key hash.
  // The wording of these refusals is left open.
  EXPECT_NE(refusal(tcp, "pb://" + HASH + "@127.0.0.1:1/s#v=2"), "accepted");
  EXPECT_NE(refusal(tcp, "https://" + HASH + "@127.0.0.1:1/s#v=1"), "accepted");
  EXPECT_NE(refusal(tcp, "pb://127.0.0.1:1/s#v=1"), "accepted");
  // An onion NURL never goes to plain TCP, whose resolver would see the name.
  EXPECT_EQ(refusal(tcp, "pb+tor://" + HASH + "@abcdef.onion:80/s#v=1"),
            "NURL needs Tor, and this node has no Tor provider");
  // The handler map can send plain "pb" NURLs through Tor as well. Without a provider that is
  // refused like an onion address, with no fallback to a direct connection.
  StorageClientFactory tor_handler(Handlers{{"tcp", "tor"}});
  EXPECT_EQ(refusal(tor_handler, "pb://" + HASH + "@127.0.0.1:1/s#v=1"),
            "NURL needs Tor, and this node has no Tor provider");
  // An empty map differs from the default constructor used above: TCP has no handler at all, which
  // the message shows as None.
  StorageClientFactory disabled(Handlers{});
  EXPECT_EQ(refusal(disabled, "pb://" + HASH + "@127.0.0.1:1/s#v=1"),
            "Unsupported tcp connection handler: None");
  StorageClientFactory i2p(Handlers{{"tcp", "i2p"}});
  EXPECT_EQ(refusal(i2p, "pb://" + HASH + "@127.0.0.1:1/s#v=1"),
            "Unsupported tcp connection handler: i2p");
}

TEST_F(HttpClientTest, OnionNurlsGoThroughTor) {
  auto tor = std::make_shared<RecordingTor>();
  StorageClientFactory factory(Handlers{{"tcp", "tcp"}}, tor);
  auto created =
      factory.create_storage_client("pb+tor://" + HASH + "@abcdef.onion:80/s#v=1", loop_);
  // Creating the client succeeds even though this Tor handler can't connect. Dialling waits for
  // the first request, which is where the failure shows up.
  auto client = run(loop_, created);
  EXPECT_EQ(client->base_url(), "https://abcdef.onion:80");
  auto d = StorageClientGeneral(client).get_version();
  loop_.run_until(d, 5);
  EXPECT_TRUE(d.failed());
  d.failure();
  // A single attempt, with the onion name handed over unresolved.
  EXPECT_EQ(tor->hints, std::vector<std::string>{"tor:abcdef.onion:80"});
}

TEST_F(HttpClientTest, PinsTheServerKey) {
  HttpNode node;
  auto client = testing::connect(loop_, node.nurl());
  EXPECT_EQ(client->relative_url("/x"), client->base_url() + "/x");
  EXPECT_TRUE(run(loop_, StorageClientGeneral(client).get_version()).is_map());

  // The same server, pinned to another key: the TLS handshake fails.
  auto other = rpc::NodeCertificate::generate();
  // The pin of a freshly generated key in front of the address of the running server. The client
  // is created all the same, as the key can only be compared once a request opens a connection.
  auto wrong = testing::connect(
      loop_,
      replace_hash(node.nurl(), get_spki_hash(certificate_der_of_pem(other.certificate_pem()))));
  auto d = StorageClientGeneral(wrong).get_version();
  loop_.run_until(d, 30);
  ASSERT_TRUE(d.failed());
  EXPECT_THROW(d.value(), boost::system::system_error);
}

TEST_F(HttpClientTest, AcceptsAnExpiredCertificateWithThePinnedKey) {
  // The matching key alone decides; the validity dates of the certificate don't count.
  HttpNode node(/*expired=*/true);
  auto client = testing::connect(loop_, node.nurl());
  EXPECT_TRUE(run(loop_, StorageClientGeneral(client).get_version()).is_map());
}

TEST_F(HttpClientTest, ReusesPooledConnections) {
  HttpNode node;
  auto pool = std::make_shared<HTTPConnectionPool>(loop_);
  StorageClientFactory factory;
  auto client = run(loop_, factory.create_storage_client(node.nurl(), loop_, pool));
  StorageClientGeneral general(client);
  // Each request ends before the next begins, so its connection is back in the pool in time to be
  // used again. One idle connection after three requests shows that no second one was kept.
  for (int i = 0; i < 3; ++i) run(loop_, general.get_version());
  EXPECT_EQ(pool->idle_count(), 1u);
  // Shutdown empties the pool but doesn't end the client, which makes the next request below on a
  // new connection.
  run(loop_, client->shutdown());
  EXPECT_EQ(pool->idle_count(), 0u);
  // A closed pool dials anew.
  run(loop_, general.get_version());
  EXPECT_EQ(pool->idle_count(), 1u);
}

// A server that takes the connection and then says nothing (or answers the
// handshake never) costs a request its time limit, not for ever.
TEST_F(HttpClientTest, ASilentServerCostsTheRequestItsTimeLimit) {
  // Port 0 lets the system choose a free port, which the NURL below reads back. The acceptor runs
  // on the client's own loop, so connections are taken while run_until() waits for the answer.
  boost::asio::ip::tcp::acceptor silent(
      loop_.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Holds the accepted sockets open. If they were destroyed, the client would see the connection
  // close and fail at once, and the time limit would go untested.
  std::vector<boost::asio::ip::tcp::socket> taken;
  std::function<void()> take = [&] {
    silent.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      // An error, such as a cancelled accept, ends the chain here before the captured locals are
      // touched. Otherwise take() arms the next accept.
      if (ec) return;
      taken.push_back(std::move(socket));
      take();
    });
  };
  take();
  const std::string nurl =
      "pb://" + HASH + "@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/s#v=1";
  auto client = testing::connect(loop_, nurl);
  RequestOptions options;
  // One second against the 30 that run_until() allows: if the limit were not applied, the deferred
  // would still be open and the assertion on failed() would catch it.
  options.timeout = 1;
  auto d = client->request("GET", "/storage/v1/version", std::move(options));
  loop_.run_until(d, 30);
  ASSERT_TRUE(d.failed());
  // The request is not tried again on a second connection after the time limit.
  EXPECT_EQ(taken.size(), 1u);
  try {
    d.value();
    ADD_FAILURE() << "a silent server answered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no TLS handshake within the time limit");
  }
}

// An answer is checked against its schema whatever its size: small ones
// are validated on the loop, large ones on the CPU pool.
TEST_F(HttpClientTest, AnAnswerThatBreaksItsSchemaFails) {
  StorageClientFactory factory;
  auto client =
      run(loop_, factory.create_storage_client("pb://" + HASH + "@127.0.0.1:1/s#v=1", loop_));
  const Cddl numbers = Cddl::array(Cddl::uint());
  auto list_of = [](std::size_t count, const Value& item) {
    // The large lists are well apart from the small ones: 1000 takes three bytes in CBOR, so 3000
    // of them fill 9000 bytes, against 4 bytes for three sevens. The assertion in the loop below
    // makes sure that each case is on the intended side of the threshold.
    return util::cbor::dumps(Value::list(Value::List(count, item)));
  };
  struct Case {
    std::string what;
    Bytes body;
    bool valid;
  } cases[] = {
      {"small numbers", list_of(3, Value(7)), true},
      {"small texts", list_of(3, Value("seven")), false},
      {"small broken CBOR", Bytes{0x9f, 0x01}, false},
      {"large numbers", list_of(3000, Value(1000)), true},
      {"large texts", list_of(3000, Value("seven")), false},
      {"large, then trailing bytes",
       [&] {
         Bytes b = list_of(3000, Value(1000));
         // A complete item of its own after a valid list. The list alone would pass, so the case
         // fails only if the whole body is checked.
         b.push_back(0x01);
         return b;
       }(),
       false},
  };
  for (auto& c : cases) {
    ASSERT_EQ(c.body.size() > StorageClient::INLINE_VALIDATION, c.what.starts_with("large"))
        << c.what;
    HttpAnswer answer{200, "OK", {{"Content-Type", "application/cbor"}}, c.body};
    auto d = client->decode_cbor(std::move(answer), numbers);
    loop_.run_until(d, 10);
    ASSERT_TRUE(d.called()) << c.what;
    EXPECT_EQ(!d.failed(), c.valid) << c.what;
    if (c.valid) {
      EXPECT_EQ(d.value().items().size(), c.what.starts_with("small") ? 3u : 3000u);
    } else {
      // Broken CBOR and trailing bytes arrive as the same error type as a mismatch with the
      // schema, so callers need to catch just one, whichever way the body was validated.
      EXPECT_THROW(d.value(), CddlError) << c.what;
    }
  }
}

TEST_F(HttpClientTest, BothBodyAndMessageIsAProgrammingError) {
  StorageClientFactory factory;
  auto client =
      run(loop_, factory.create_storage_client("pb://" + HASH + "@127.0.0.1:1/s#v=1", loop_));
  RequestOptions options;
  options.data = Bytes{1};
  options.message_to_serialize.emplace(Value::list());
  auto d = client->request("POST", "/", std::move(options));
  // The loop has not run since the call, so the clash is found before any dialling. It is reported
  // through the deferred, not thrown by request().
  ASSERT_TRUE(d.failed());
  EXPECT_THROW(d.value(), std::logic_error);
}

}  // namespace
}  // namespace merva::storage
