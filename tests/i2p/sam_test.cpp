// The SAM v3 client: answer parsing, a hanging bridge, streams joined by
// the loopback stand-in, and destination generation by a real i2pd.
#include "node/i2p/sam.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "tests/support/awaitable_runner.hpp"
#include "tests/support/i2pd_router.hpp"
#include "tests/support/sam_standin.hpp"

namespace merva::i2p {
namespace {

namespace asio = boost::asio;
using tests::run_awaitable;

TEST(SamReply, ParsesWordsValuesAndQuotedMessages) {
  // SILENT has no equals sign, yet must still appear as a key. The quotes around MESSAGE keep its
  // blank inside the value and are not part of it.
  SamReply r = parse_sam_reply("STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"no route\" SILENT");
  EXPECT_EQ(r.topic, "STREAM");
  EXPECT_EQ(r.kind, "STATUS");
  EXPECT_EQ(r.values["RESULT"], "CANT_REACH_PEER");
  EXPECT_EQ(r.values["MESSAGE"], "no route");
  EXPECT_TRUE(r.values.contains("SILENT"));
  // An answer needs both a topic and a kind, so no words or one word is an error, as is a quote
  // that never closes.
  for (std::string_view bad : {"", "HELLO", "HELLO REPLY MESSAGE=\"open"}) {
    EXPECT_THROW(parse_sam_reply(bad), SamError) << bad;
  }
}

TEST(SamBase64, UsesTheI2PAlphabetAndNamesDestinationsByTheirHash) {
  // I2P writes - and ~ where standard base64 has + and /. The digits are 62, 63 and 60, whose bits
  // 111110 111111 111100 give fb and ff, with the last two bits dropped as padding.
  EXPECT_EQ(i2p_base64_decode("-~8="), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(i2p_base64_decode("AAEC"), (Bytes{0, 1, 2}));
  for (std::string_view bad : {"", "abc", "ab+/", "a b=", "-=77", "A===", "====", "    AAAA",
                               "AAAA    ", "AA=A"}) {
    EXPECT_THROW(i2p_base64_decode(bad), SamError) << bad;
  }
  std::string host = destination_host("AAEC");
  // A 32-byte hash has 256 bits, which take 52 base32 characters of five bits; the suffix .b32.i2p
  // adds 8.
  EXPECT_EQ(host.size(), 52u + 8u);
  EXPECT_TRUE(host.ends_with(".b32.i2p"));
}

// The two session connections stay in scope to the end, because a SAM session lasts only as long
// as the socket that created it. The accept is issued before the connect so that a waiting stream
// exists.
asio::awaitable<std::string> session_round_trip(util::EndpointDescription bridge) {
  Destination server = co_await generate_destination(bridge);
  auto server_session = co_await SamConnection::open(bridge);
  co_await server_session->request(
      "SESSION CREATE STYLE=STREAM ID=server DESTINATION=" + server.private_key, "SESSION");
  auto accept = co_await SamConnection::open(bridge);
  co_await accept->request("STREAM ACCEPT ID=server SILENT=false", "STREAM");

  auto client_session = co_await SamConnection::open(bridge);
  co_await client_session->request("SESSION CREATE STYLE=STREAM ID=client DESTINATION=TRANSIENT",
                                   "SESSION");
  auto lookup = co_await SamConnection::open(bridge);
  SamReply named = co_await lookup->request(
      "NAMING LOOKUP NAME=" + destination_host(server.public_key), "NAMING");
  auto connect = co_await SamConnection::open(bridge);
  co_await connect->request("STREAM CONNECT ID=client DESTINATION=" + named.values["VALUE"] +
                                " SILENT=false",
                            "STREAM");
  asio::ip::tcp::socket out = connect->release(nullptr);
  co_await asio::async_write(out, asio::buffer("ping", 4), asio::use_awaitable);
  // With SILENT=false the bridge sends a line naming the peer before the stream's data, so it must
  // be read before the socket is released.
  std::string peer = co_await accept->read_line(std::chrono::seconds(5));
  std::string early;
  asio::ip::tcp::socket in = accept->release(&early);
  // Release may hand back data already read past that line. Resizing pads it with NULs, so the
  // first NUL tells how much arrived: "pi" gives have = 2 and two more bytes are read. This works
  // because the payload holds no NUL.
  early.resize(4);
  if (early.find('\0') != std::string::npos) {
    std::size_t have = early.find('\0');
    co_await asio::async_read(in, asio::buffer(early.data() + have, 4 - have), asio::use_awaitable);
  }
  co_return early + " from " + (peer.find(" FROM_PORT") != std::string::npos ? "peer" : peer);
}

TEST(SamClient, StreamsReachTheDestinationsSession) {
  tests::SamStandIn bridge;
  asio::io_context io;
  EXPECT_EQ(run_awaitable(io, session_round_trip(util::parse_endpoint_description(bridge.endpoint()))),
            "ping from peer");
}

TEST(SamClient, ABridgeThatNeverAnswersFailsInBoundedTime) {
  tests::SamStandIn bridge(true);
  asio::io_context io;
  try {
    run_awaitable(io, [](util::EndpointDescription e) -> asio::awaitable<int> {
      co_await SamConnection::open(e, std::chrono::milliseconds(300));
      co_return 0;
    }(util::parse_endpoint_description(bridge.endpoint())));
    ADD_FAILURE() << "a silent bridge answered";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no answer within"), std::string::npos) << e.what();
  }
}

TEST(SamClient, RealI2pdGeneratesDestinations) {
  auto dir = std::filesystem::temp_directory_path() / ("merva-i2pd-" + std::to_string(::getpid()));
  {
    // The router lives in an inner block so that it is destroyed before its directory is removed.
    tests::I2pdRouter router(dir);
    if (!router.available()) GTEST_SKIP() << "Debian's i2pd is not installed";
    asio::io_context io;
    Destination d = run_awaitable(
        io, generate_destination(util::parse_endpoint_description(router.sam_endpoint()),
                                 std::chrono::seconds(20)));
    // A destination has at least 387 bytes: 256 and 128 for the two public key fields and 3 for
    // the certificate.
    EXPECT_GE(i2p_base64_decode(d.public_key).size(), 387u);
    EXPECT_GT(d.private_key.size(), d.public_key.size());
    EXPECT_TRUE(destination_host(d.public_key).ends_with(".b32.i2p"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace merva::i2p
