// Frames as a peer that breaks the rules meets them: a frame announced above
// the limit disconnects the peer at once, a large announced frame that never
// comes costs the receiver only what arrived, an undecodable frame ends the
// connection, and calls are refused by their head (unknown operation, larger
// than their schemas allow) or by the decoder's budget, before they cost
// more than a bounded amount. The peer is hand-driven (raw_peer.hpp); the
// tub is real.
#include "node/rpc/connection.hpp"

#include "node/rpc/call_ranges.hpp"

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
#include "tests/support/byte_sources.hpp"
#include "tests/support/peak_allocation.hpp"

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

const RemoteInterface& RISinkTest() {
  static const RemoteInterface interface(
      "RISinkTest", "RISinkTest.test",
      {
          Operation{"put", {Argument{"data", Schema::bytes()}}, Schema::integer(0, 1u << 31)},
          Operation{"small", {Argument{"data", Schema::bytes(100)}}, Schema::integer(0, 100)},
          Operation{"echo", {Argument{"data", Schema::bytes()}}, Schema::bytes()},
      });
  return interface;
}

// Answers with the size of what it was given; "echo" with the bytes
// themselves, noting whether they came as a range of their frame.
class Sink final : public Referenceable {
 public:
  Sink() : Referenceable(&RISinkTest()) {
    for (const char* operation : {"put", "small"}) {
      serve(operation,
            [](Payload& args) { return succeed(Payload(Value(args.value.items()[0].size()))); });
    }
    take_large_bytes_as_ranges(RISinkTest(), "echo");
    serve("echo", [this](Payload& args) {
      const Value& data = args.value.items()[0];
      echoed_as_range.push_back(data.is_sourced());
      return succeed(Payload(data.is_sourced() ? Value(data.as_sourced().read()) : data));
    });
  }
  std::vector<bool> echoed_as_range;
};

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() {
    port = server->listen_on("tcp:0:interface=127.0.0.1");
    std::string furl = server->register_reference(sink_object);
    sink_swissnum = furl.substr(furl.rfind('/') + 1);
  }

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
  static Bytes lookup_call(std::string swissnum = "nosuchobject") {
    return testing::frame_of(
        Value::list({Value(wire::CALL), Value(1), Value(0), Value(std::string("lookup")),
                     Value::list({Value(std::move(swissnum))})}));
  }
  // Looks the sink up over `peer`; its object id on that connection.
  std::uint64_t look_up_sink(RawPeer& peer) {
    write(peer, lookup_call(sink_swissnum));
    std::optional<Value> answer = read(peer);
    EXPECT_TRUE(answer && answer->items()[0] == Value(wire::ANSWER));
    return answer->items()[2].as_map().begin()->second.items()[1].as_uint64();
  }
  // A call frame whose arguments are `args_cbor` as they stand.
  static Bytes raw_call(std::uint64_t request, std::uint64_t target, std::string operation,
                        BytesView args_cbor) {
    Bytes body = util::cbor::dumps(Value::list(
        {Value(wire::CALL), Value(request), Value(target), Value(std::move(operation)), Value()}));
    body.pop_back();  // the placeholder for the arguments
    append(body, args_cbor);
    return concat({testing::frame_header(static_cast<std::uint32_t>(body.size())), body});
  }
  // [ERROR, request, kind, type, message, args] or [ANSWER, request, result].
  static void expect_violation(const std::optional<Value>& frame, std::string_view message) {
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->items()[0], Value(wire::ERROR)) << frame->repr();
    EXPECT_EQ(frame->items()[2], Value(wire::VIOLATION));
    EXPECT_NE(frame->items()[4].as_text().find(message), std::string::npos)
        << frame->items()[4].as_text();
  }

  util::EventLoop loop{util::ClockKind::test};
  std::unique_ptr<Tub> server = Tub::create(loop, std::nullopt);
  NodeCertificate certificate = NodeCertificate::generate();
  std::uint16_t port = 0;
  std::shared_ptr<Sink> sink_object = std::make_shared<Sink>();
  std::string sink_swissnum;
};

// A call whose data stay in a source is sent as the very frame of the same
// call with the data in memory, in pieces of any size.
TEST(FrameEncoding, ACallWithDataInASourceIsTheFrameOfTheDataInMemory) {
  Bytes data(300100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  auto source = std::make_shared<const tests::MemorySource>(data);
  auto call = [](Value small, Value large) {
    return Value::list({Value(wire::CALL), Value(3), Value(1), Value("put"),
                        Value::list({Value::tuple({Value(0), std::move(small)}),
                                     Value::tuple({Value(100), std::move(large)})})});
  };
  const Value in_memory = call(Value(Bytes(data.begin(), data.begin() + 100)),
                               Value(Bytes(data.begin() + 100, data.end())));
  const Value sourced = call(tests::MemorySource::range(source, 0, 100),
                             tests::MemorySource::range(source, 100, data.size() - 100));
  const Bytes expected = testing::frame_of(in_memory);
  for (const Value* frame : {&in_memory, &sourced}) {
    util::cbor::GatheredEncoding encoding;
    encode_frame(*frame, encoding);
    for (std::size_t max : {1, 4096, 262144}) {
      SCOPED_TRACE(max);
      EXPECT_EQ(tests::read_out(encoding, max), expected);
    }
  }
}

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

TEST_F(FrameTest, AFrameLargerThanAnyCallOfTheExportedObjectsDisconnects) {
  RawPeer peer = connect();
  // Only the root is exported, and its lookup takes a short text.
  write(peer, testing::frame_header(1u << 20));
  EXPECT_FALSE(read(peer));
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(FrameTest, ALargeFrameThatNeverComesCostsOnlyWhatArrived) {
  RawPeer peer = connect();
  look_up_sink(peer);  // its put takes bytes of any length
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

TEST_F(FrameTest, AnUnknownOperationIsRefusedByItsNameBeforeItsArguments) {
  RawPeer peer = connect();
  std::uint64_t sink = look_up_sink(peer);
  // The arguments would not even decode; the name alone refuses the call.
  write(peer, raw_call(5, sink, "nosuchop", Bytes{0xff, 0xff}));
  expect_violation(read(peer), "has no operation 'nosuchop'");
  write(peer, raw_call(6, sink, "small", util::cbor::dumps(Value::list({Value(Bytes(1000))}))));
  expect_violation(read(peer), "larger than its arguments can legally be");
  write(peer, raw_call(7, sink, "small", util::cbor::dumps(Value::list({Value(Bytes(10))}))));
  std::optional<Value> answer = read(peer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Value::list({Value(wire::ANSWER), Value(7), Value(10)}));
}

// Frames that arrive faster than the loop handles them wait in the socket
// (the transport reads only a little ahead), and every one is served, in order.
TEST_F(FrameTest, ManyFramesSentAtOnceAreAllAnsweredInOrder) {
  RawPeer peer = connect();
  std::uint64_t sink = look_up_sink(peer);
  constexpr std::uint64_t CALLS = 48;
  Bytes burst;
  for (std::uint64_t i = 0; i < CALLS; ++i) {
    append(burst, raw_call(100 + i, sink, "put",
                           util::cbor::dumps(Value::list({Value(Bytes(64 * 1024 + i))}))));
  }
  write(peer, burst);
  for (std::uint64_t i = 0; i < CALLS; ++i) {
    EXPECT_EQ(read(peer), Value::list({Value(wire::ANSWER), Value(100 + i), Value(64 * 1024 + i)}));
  }
}

// Share-sized byte strings of a call to an operation that takes them so
// reach the served object as ranges of the frame they came in (no copy),
// smaller ones as copies; the bytes are the same either way. Other
// operations get them in memory (TubTest's digest reads them so).
TEST_F(FrameTest, LargeCallDataStaysInItsFrame) {
  RawPeer peer = connect();
  std::uint64_t sink = look_up_sink(peer);
  struct Case {
    std::size_t size;
    bool as_range;
  };
  const Case cases[] = {
      {1000, false}, {256 * 1024 - 1, false}, {256 * 1024, true}, {1 << 20, true}};
  std::uint64_t request = 20;
  for (const Case& c : cases) {
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i * 7 + c.size);
    write(peer, raw_call(request, sink, "echo", util::cbor::dumps(Value::list({Value(data)}))));
    EXPECT_EQ(read(peer), Value::list({Value(wire::ANSWER), Value(request), Value(data)}))
        << c.size;
    ++request;
  }
  ASSERT_EQ(sink_object->echoed_as_range.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sink_object->echoed_as_range[i], cases[i].as_range) << cases[i].size;
  }
}

// A peer with nothing but a certificate of its own sends a call of 16 MiB
// whose argument is a flat array of one-byte items (each would cost over
// 100 bytes decoded): the tub refuses it within its decoding budget, keeps
// the connection, and goes on serving that peer and others.
TEST_F(FrameTest, ALargeLegalLookingCallCostsABoundedAmountAndServingGoesOn) {
  if (!merva::testing::PeakAllocation::available()) GTEST_SKIP() << "needs the sanitizer's hooks";
  RawPeer hostile = connect();
  std::uint64_t sink = look_up_sink(hostile);
  constexpr std::size_t ITEMS = std::size_t(16) << 20;
  Bytes args = {0x81, 0x9a};  // [[ ITEMS items ]]
  for (int i = 3; i >= 0; --i) args.push_back(static_cast<std::uint8_t>(ITEMS >> (8 * i)));
  args.resize(args.size() + ITEMS, 0x00);
  Bytes frame = raw_call(9, sink, "put", args);
  merva::testing::PeakAllocation peak;
  write(hostile, frame);
  expect_violation(read(hostile), "exceed the budget");
  // The frame's own bytes, and the decoder's budget (up to three times it while a
  // vector grows).
  EXPECT_LT(peak.bytes(), 2 * frame.size() + 3 * util::cbor::DEFAULT_MAX_OVERHEAD + (8u << 20));
  RawPeer other = connect();
  std::uint64_t other_sink = look_up_sink(other);
  write(other, raw_call(1, other_sink, "put", util::cbor::dumps(Value::list({Value(Bytes(3))}))));
  EXPECT_EQ(read(other), Value::list({Value(wire::ANSWER), Value(1), Value(3)}));
  write(hostile, raw_call(10, sink, "put", util::cbor::dumps(Value::list({Value(Bytes(4))}))));
  EXPECT_EQ(read(hostile), Value::list({Value(wire::ANSWER), Value(10), Value(4)}));
}

// A call to an operation that takes its large byte strings as ranges, whose
// argument holds share-sized strings as map keys or set items (which are
// compared and hashed as they are decoded): they are copied, not left as
// ranges of the frame, and the call is refused by its schema. The
// connection goes on serving.
TEST_F(FrameTest, LargeKeysAndSetItemsAreCopiesAndTheCallIsRefused) {
  if (!merva::testing::PeakAllocation::available()) GTEST_SKIP() << "needs the sanitizer's hooks";
  RawPeer hostile = connect();
  std::uint64_t sink = look_up_sink(hostile);
  constexpr std::size_t STRINGS = 48, SIZE = 256 * 1024;
  std::vector<Value> strings;
  for (std::size_t i = 0; i < STRINGS; ++i) {
    Bytes data(SIZE, static_cast<std::uint8_t>(i));
    strings.emplace_back(std::move(data));
  }
  ValueMap keyed;
  for (const Value& s : strings) keyed.insert(s, Value(1));
  struct Case {
    const char* name;
    Value argument;
  };
  const Case cases[] = {
      {"set items", Value::set(strings)},
      {"map keys", Value(std::move(keyed))},
  };
  std::uint64_t request = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = raw_call(request, sink, "echo", util::cbor::dumps(Value::list({c.argument})));
    merva::testing::PeakAllocation allocations;
    write(hostile, frame);
    expect_violation(read(hostile), "echo");
    // The frame as it is read and its strings copied once: what a read of
    // a string per comparison would hold beside them stays out.
    EXPECT_LT(allocations.bytes(), 3 * frame.size()) << allocations.bytes();
    ++request;
  }
  EXPECT_TRUE(sink_object->echoed_as_range.empty());
  write(hostile, raw_call(request, sink, "put", util::cbor::dumps(Value::list({Value(Bytes(4))}))));
  EXPECT_EQ(read(hostile), Value::list({Value(wire::ANSWER), Value(request), Value(4)}));
}

}  // namespace
}  // namespace merva::rpc
