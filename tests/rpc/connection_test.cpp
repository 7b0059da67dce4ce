// Frames as a peer that breaks the rules meets them: a frame announced above
// the limit disconnects the peer at once, a large announced frame that never
// comes costs the receiver only what arrived, and an undecodable frame ends
// the connection. The peer is hand-driven (raw_peer.hpp); the tub is real.
#include "node/rpc/connection.hpp"

// GCC 12 reports false "may be used uninitialized" warnings inside
// std::variant when many Values are built in one initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <chrono>

#include "node/rpc/asio_deferred.hpp"
#include "node/rpc/tub.hpp"
#include "tests/rpc/raw_peer.hpp"

namespace merva::rpc {
namespace {

using testing::RawPeer;

// Bytes the process holds on its heap now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() { port = server->listen_on("tcp:0:interface=127.0.0.1"); }

  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d, 20);
    return d.value();
  }
  RawPeer connect() {
    return wait(to_deferred(loop.io(), testing::raw_connect(port, server->tub_id(),
                                                            certificate.tub_id(), certificate)));
  }
  void write(RawPeer& peer, const Bytes& bytes) {
    ASSERT_TRUE(wait(to_deferred(loop.io(), testing::raw_write(peer, bytes))));
  }
  std::optional<Value> read(RawPeer& peer) {
    return wait(to_deferred(loop.io(), testing::raw_read_frame(peer)));
  }
  // Runs the loop for a short wall time, so the server reads what was sent.
  void settle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until) loop.poll();
  }
  static Bytes lookup_call() {
    return testing::frame_of(
        Value::list({Value(wire::CALL), Value(1), Value(0), Value(std::string("lookup")),
                     Value::list({Value(std::string("nosuchobject"))})}));
  }

  util::EventLoop loop{util::ClockKind::test};
  std::unique_ptr<Tub> server = Tub::create(loop, std::nullopt);
  NodeCertificate certificate = NodeCertificate::generate();
  std::uint16_t port = 0;
};

TEST_F(FrameTest, AWellFormedCallIsAnswered) {
  RawPeer peer = connect();
  write(peer, lookup_call());
  std::optional<Value> answer = read(peer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->items()[0], Value(wire::ERROR));  // no object by that swissnum
}

TEST_F(FrameTest, AFrameAnnouncedAboveTheLimitDisconnectsThePeerAtOnce) {
  RawPeer peer = connect();
  write(peer, testing::frame_header(wire::MAX_FRAME_SIZE + 1));
  // Closed without waiting for the body, which never comes.
  EXPECT_FALSE(read(peer));
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(FrameTest, ALargeFrameThatNeverComesCostsOnlyWhatArrived) {
  RawPeer peer = connect();
  settle();
  std::size_t before = heap_in_use();
  Bytes start = testing::frame_header(wire::MAX_FRAME_SIZE);
  append(start, Bytes(1000, 0x42));
  write(peer, start);
  settle();
  EXPECT_EQ(server->connection_count(), 1u);  // within the limit: still waiting for the rest
  EXPECT_LT(heap_in_use() - std::min(before, heap_in_use()), std::size_t(16) << 20);
}

TEST_F(FrameTest, AnUndecodableFrameEndsTheConnection) {
  RawPeer peer = connect();
  write(peer, concat({testing::frame_header(3), Bytes{0xff, 0xff, 0xff}}));
  EXPECT_FALSE(read(peer));
  EXPECT_EQ(server->connection_count(), 0u);
}

}  // namespace
}  // namespace merva::rpc
