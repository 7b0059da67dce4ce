// The request dispatcher of one channel, driven with packets as a client
// (or an attacker) sends them, over a user handler whose caps make real
// literal-file nodes.
#include "node/sftp/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <set>

#include "node/core/unknown.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/literal.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"

namespace merva::sftp {
namespace {

// Stands in for the grid: a literal cap is parsed into a file that carries its own contents, and
// everything else becomes an unknown node, so no test needs a server.
NodePtr node_of(const Bytes& cap) {
  std::string text = to_text(cap);
  if (text.rfind("URI:LIT:", 0) == 0) {
    return std::make_shared<immutable::LiteralFileNode>(LiteralFileURI::init_from_string(cap));
  }
  return std::make_shared<UnknownNode>(cap, std::nullopt);
}

// "hello world\n" as a literal cap.
const std::string HELLO = "URI:LIT:nbswy3dpeb3w64tmmqfa";

// One reply taken apart. code and message are filled in only for a status. For other types code
// stays 0, the same number as SSH_FX_OK, so a test that must tell them apart checks type as well.
struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t code = 0;
  std::string message;
  Bytes payload;  // the rest after the id
};

class SftpDispatcher : public ::testing::Test {
 protected:
  // The dispatcher reaches the channel through two callbacks: one collects each outgoing packet in
  // sent, the other reports congested. The second reads the member at every call, so a test can
  // block and unblock the channel midway.
  SftpDispatcher() {
    handler =
        std::make_shared<SFTPUserHandler>(node_of, node_of(to_bytes(HELLO)), to_bytes("alice"),
                                          std::nullopt, std::filesystem::temp_directory_path());
    dispatcher = std::make_shared<RequestDispatcher>(
        handler, [this](Bytes p) { sent.push_back(p); }, [this] { return congested; });
  }

  // Sends one request body (type and fields, without the length field) and
  // returns the one reply it gets.
  Reply request(PacketWriter body) {
    Bytes packet = body.packet();
    // Replies to earlier requests are dropped so that the count below is about this request alone.
    sent.clear();
    dispatcher->feed(packet);
    // An answer may need a few turns of the loop. The limit of 5 makes a missing reply a failed
    // test and not a hang.
    for (int i = 0; i < 5 && sent.empty(); ++i) loop.poll();
    EXPECT_EQ(sent.size(), 1u);
    // EXPECT_EQ carries on after a failure, so sent[0] needs this guard.
    if (sent.empty()) return {};
    // The first 4 bytes are the length field.
    PacketReader r(BytesView(sent[0]).subspan(4));
    Reply reply;
    reply.type = r.get_u8();
    reply.id = r.get_u32();
    if (reply.type == SSH_FXP_STATUS) {
      reply.code = r.get_u32();
      reply.message = to_text(r.get_string());
    }
    reply.payload.assign(r.rest().begin(), r.rest().end());
    return reply;
  }
  // Starts a request with its type and id; the caller chains on the fields that the type needs.
  static PacketWriter req(std::uint8_t type, std::uint32_t id) {
    PacketWriter w(type);
    w.put_u32(id);
    return w;
  }
  // Opens the file by its cap under "/uri/", for reading and with an empty set of attributes. Each
  // call leaves one more handle open, which the handle-limit test uses to fill the channel.
  Bytes open_hello() {
    Reply r =
        request(req(SSH_FXP_OPEN, 1).put_string("/uri/" + HELLO).put_u32(SSH_FXF_READ).put_u32(0));
    EXPECT_EQ(r.type, SSH_FXP_HANDLE);
    PacketReader p(r.payload);
    return p.get_string();
  }

  // Declared first, so it exists before the constructor builds the handler and the dispatcher, and
  // outlives both. On the test clock, time moves only when a test advances it.
  util::EventLoop loop{util::ClockKind::test};
  std::shared_ptr<SFTPUserHandler> handler;
  std::shared_ptr<RequestDispatcher> dispatcher;
  std::vector<Bytes> sent;
  bool congested = false;
};

TEST_F(SftpDispatcher, VersionAnnouncesTheExtensions) {
  PacketWriter init(SSH_FXP_INIT);
  init.put_u32(3);
  Reply r = request(std::move(init));
  EXPECT_EQ(r.type, SSH_FXP_VERSION);
  // INIT and VERSION have no id: the version number is in its place, so this 3 is the protocol
  // version.
  EXPECT_EQ(r.id, 3u);
  PacketReader p(r.payload);
  std::vector<std::pair<std::string, std::string>> extensions;
  while (p.remaining()) {
    // The name is read in a statement of its own because the order in which call arguments are
    // evaluated is unspecified, and name and value could otherwise change places.
    std::string name = to_text(p.get_string());
    extensions.emplace_back(name, to_text(p.get_string()));
  }
  EXPECT_EQ(extensions,
            (std::vector<std::pair<std::string, std::string>>{{"posix-rename@openssh.com", "1"},
                                                              {"statvfs@openssh.com", "2"},
                                                              {"fstatvfs@openssh.com", "2"}}));
}

TEST_F(SftpDispatcher, AFileOpenedByItsCapReadsToTheEnd) {
  Bytes handle = open_hello();
  // From offset 6 only 6 of the 12 bytes are left, so a request for 100 gets a short answer and
  // not an error.
  Reply data = request(req(SSH_FXP_READ, 2).put_string(handle).put_u64(6).put_u32(100));
  ASSERT_EQ(data.type, SSH_FXP_DATA);
  PacketReader p(data.payload);
  EXPECT_EQ(to_text(p.get_string()), "world\n");
  // Offset 12 is just past the last byte: end of file is reported as a status, never as empty
  // data.
  Reply eof = request(req(SSH_FXP_READ, 3).put_string(handle).put_u64(12).put_u32(100));
  EXPECT_EQ(eof.code, SSH_FX_EOF);
  Reply attrs = request(req(SSH_FXP_FSTAT, 4).put_string(handle));
  ASSERT_EQ(attrs.type, SSH_FXP_ATTRS);
  EXPECT_EQ(PacketReader(attrs.payload).get_attrs().size, 12u);
  EXPECT_EQ(request(req(SSH_FXP_CLOSE, 5).put_string(handle)).code, SSH_FX_OK);
  EXPECT_EQ(dispatcher->open_handles(), 0u);
}

TEST_F(SftpDispatcher, UnknownAndClosedHandlesAreCleanErrors) {
  Bytes closed = open_hello();
  EXPECT_EQ(request(req(SSH_FXP_CLOSE, 2).put_string(closed)).code, SSH_FX_OK);
  // Three ways for a handle to be wrong: valid once but closed, never given out, and empty.
  for (const Bytes& handle : {closed, to_bytes("no such handle"), Bytes{}}) {
    for (std::uint8_t type :
         {SSH_FXP_READ, SSH_FXP_WRITE, SSH_FXP_FSTAT, SSH_FXP_CLOSE, SSH_FXP_READDIR}) {
      PacketWriter w = req(type, 9);
      w.put_string(handle);
      // The remaining fields must be present, or the packet would be refused as malformed before
      // its handle was looked up, and the code would not be SSH_FX_FAILURE.
      if (type == SSH_FXP_READ) w.put_u64(0).put_u32(10);
      if (type == SSH_FXP_WRITE) w.put_u64(0).put_string("x");
      Reply r = request(std::move(w));
      EXPECT_EQ(r.type, SSH_FXP_STATUS) << int(type);
      EXPECT_EQ(r.id, 9u);
      EXPECT_EQ(r.code, SSH_FX_FAILURE) << int(type);
    }
  }
}

TEST_F(SftpDispatcher, HostilePacketsAreAnsweredOrEndTheChannel) {
  struct Case {
    const char* what;
    PacketWriter body;
    std::uint32_t code;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown type", req(77, 1), SSH_FX_OP_UNSUPPORTED});
  // The put methods return a reference to the writer, so std::move is needed to move it into the
  // case. The packet claims a path of 2^30 bytes and ends there.
  cases.push_back({"path longer than the packet", std::move(req(SSH_FXP_OPEN, 2).put_u32(1u << 30)),
                   SSH_FX_BAD_MESSAGE});
  cases.push_back(
      {"open without read or write",
       std::move(req(SSH_FXP_OPEN, 3).put_string("/uri/" + HELLO).put_u32(0).put_u32(0)),
       SSH_FX_BAD_MESSAGE});
  cases.push_back(
      {"exclusive without create",
       std::move(
           req(SSH_FXP_OPEN, 4).put_string("/x").put_u32(SSH_FXF_WRITE | SSH_FXF_EXCL).put_u32(0)),
       SSH_FX_BAD_MESSAGE});
  cases.push_back(
      {"readlink", std::move(req(SSH_FXP_READLINK, 5).put_string("/x")), SSH_FX_OP_UNSUPPORTED});
  // Both paths are complete, so only the one extra byte can be the reason for the refusal.
  cases.push_back({"posix-rename with trailing bytes",
                   std::move(req(SSH_FXP_EXTENDED, 6)
                                 .put_string("posix-rename@openssh.com")
                                 .put_string("/a")
                                 .put_string("/b")
                                 .put_u8(0)),
                   SSH_FX_BAD_MESSAGE});
  cases.push_back({"unknown extension", std::move(req(SSH_FXP_EXTENDED, 7).put_string("x@example")),
                   SSH_FX_OP_UNSUPPORTED});
  // "/uri" with no cap after it names nothing that could be opened.
  cases.push_back(
      {"open of /uri alone",
       std::move(req(SSH_FXP_OPEN, 8).put_string("/uri").put_u32(SSH_FXF_READ).put_u32(0)),
       SSH_FX_FAILURE});
  // One dispatcher serves all the rows, so each answer also shows that the bad packet before it
  // did not end the channel.
  for (auto& c : cases) {
    Reply r = request(std::move(c.body));
    EXPECT_EQ(r.type, SSH_FXP_STATUS) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.message;
  }
  // A length field that no packet may have ends the channel before any
  // allocation for it.
  EXPECT_THROW(dispatcher->feed(Bytes{0x7f, 0xff, 0xff, 0xff, SSH_FXP_INIT}), PacketError);
}

TEST_F(SftpDispatcher, StatvfsAnswersTheFixedNumbers) {
  Reply r = request(req(SSH_FXP_EXTENDED, 1).put_string("statvfs@openssh.com").put_string("/"));
  ASSERT_EQ(r.type, SSH_FXP_EXTENDED_REPLY);
  PacketReader p(r.payload);
  // The reply has no count, so numbers are read until it ends; a field too many or too few fails
  // the comparison.
  std::vector<std::uint64_t> numbers;
  while (p.remaining()) numbers.push_back(p.get_u64());
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1024, 1024, 628318530, 314159265, 314159265,
                                                 200000000, 100000000, 100000000, 6901, 2, 65535}));
}

TEST_F(SftpDispatcher, RealpathFoldsThePath) {
  // ".." cancels "a" and "." is dropped, which leaves "b" and "c" under the root.
  Reply r = request(req(SSH_FXP_REALPATH, 1).put_string("a/../b/./c"));
  ASSERT_EQ(r.type, SSH_FXP_NAME);
  PacketReader p(r.payload);
  // A NAME reply starts with the number of entries, and realpath always gives one.
  EXPECT_EQ(p.get_u32(), 1u);
  EXPECT_EQ(to_text(p.get_string()), "/b/c");
}

// A client that pipelines reads without taking the answers: requests are
// taken on only while few are unanswered and the channel has room, and one
// that sends on regardless loses the channel.
TEST_F(SftpDispatcher, PipelinedRequestsWaitTheirTurn) {
  Bytes handle = open_hello();
  auto read_packet = [&](std::uint32_t id) {
    return req(SSH_FXP_READ, id).put_string(handle).put_u64(0).put_u32(5).packet();
  };
  // 40 more than may be unanswered at once, so a remainder has to wait inside the dispatcher.
  const std::uint32_t total = RequestDispatcher::MAX_UNANSWERED + 40;
  Bytes pipelined;
  // The ids rise from 10, so the order of the answers can be checked at the end.
  for (std::uint32_t id = 10; id < 10 + total; ++id) append(pipelined, read_packet(id));
  sent.clear();
  dispatcher->feed(pipelined);
  std::vector<std::uint32_t> answered;
  // Runs the loop, notes the id of each data reply and empties sent, so that every answer is
  // counted once.
  auto take_answers = [&] {
    for (int i = 0; i < 5; ++i) loop.poll();
    for (const Bytes& packet : sent) {
      PacketReader r(BytesView(packet).subspan(4));
      EXPECT_EQ(r.get_u8(), SSH_FXP_DATA);
      answered.push_back(r.get_u32());
    }
    sent.clear();
  };
  take_answers();
  // Turning the loop is not enough to start the waiting requests, even after the first ones were
  // answered: that takes a call to resume().
  EXPECT_EQ(answered.size(), RequestDispatcher::MAX_UNANSWERED);

  // The channel has room again, but is congested: nothing more is read.
  congested = true;
  // resume() asks about congestion again and does not take the call itself as a sign of room.
  dispatcher->resume();
  take_answers();
  EXPECT_EQ(answered.size(), RequestDispatcher::MAX_UNANSWERED);
  congested = false;
  dispatcher->resume();
  take_answers();
  // The ids 10, 11, 12 and so on: comparing the whole list shows that none was lost, repeated or
  // overtaken by a later one.
  std::vector<std::uint32_t> every(total);
  std::iota(every.begin(), every.end(), 10u);
  EXPECT_EQ(answered, every);

  // Sending far ahead of the answers ends the channel.
  congested = true;
  Bytes one = read_packet(1);
  // Whole packets are added until the total passes the limit. With the channel congested none of
  // them is taken on, so all of it counts as waiting input.
  Bytes flood;
  while (flood.size() <= RequestDispatcher::MAX_WAITING_INPUT) append(flood, one);
  EXPECT_THROW(dispatcher->feed(flood), PacketError);
}

// When the channel's input ends, the requests already received are still
// answered (here they first wait for room in the channel); then the handles
// left open are closed, and later input is not read.
TEST_F(SftpDispatcher, TheEndOfInputAnswersWhatWasReceivedThenClosesTheRest) {
  Bytes handle = open_hello();
  // Set before the requests are fed, so that both are still waiting when the end of input comes.
  congested = true;
  Bytes input = req(SSH_FXP_READ, 2).put_string(handle).put_u64(0).put_u32(5).packet();
  append(input, req(SSH_FXP_FSTAT, 3).put_string(handle).packet());
  sent.clear();
  dispatcher->feed(input);
  Deferred<void> finished = dispatcher->finish(true);
  for (int i = 0; i < 5; ++i) loop.poll();
  EXPECT_TRUE(sent.empty());
  // The end may not be reported while received requests are unanswered, even though no more input
  // will come.
  EXPECT_FALSE(finished.called());
  congested = false;
  dispatcher->resume();
  for (int i = 0; i < 5; ++i) loop.poll();
  ASSERT_EQ(sent.size(), 2u);
  // Byte 4 is the type, just after the length field. A set is compared because either reply may
  // come first.
  std::set<std::uint8_t> types{sent[0][4], sent[1][4]};
  EXPECT_EQ(types, (std::set<std::uint8_t>{SSH_FXP_DATA, SSH_FXP_ATTRS}));
  EXPECT_TRUE(finished.called());
  EXPECT_EQ(dispatcher->open_handles(), 0u);
  sent.clear();
  // Input after the end is dropped without even an error status.
  dispatcher->feed(req(SSH_FXP_REALPATH, 4).put_string("/").packet());
  for (int i = 0; i < 5; ++i) loop.poll();
  EXPECT_TRUE(sent.empty());
}

// A client that never takes its answers: the end waits only so long.
TEST_F(SftpDispatcher, TheEndOfInputWaitsAtMostItsTimeLimit) {
  Bytes handle = open_hello();
  // Never cleared in this test, so the read stays unanswered and only the clock can bring the end.
  congested = true;
  dispatcher->feed(req(SSH_FXP_READ, 2).put_string(handle).put_u64(0).put_u32(5).packet());
  Deferred<void> finished = dispatcher->finish(true);
  // One second short of the limit, where the dispatcher must still be waiting; the 2 added below
  // take it one second past.
  loop.advance(RequestDispatcher::FINISH_SECONDS - 1);
  loop.poll();
  EXPECT_FALSE(finished.called());
  loop.advance(2);
  for (int i = 0; i < 5; ++i) loop.poll();
  EXPECT_TRUE(finished.called());
  // The handle is closed although the read on it was never answered, so a silent client cannot
  // hold it open.
  EXPECT_EQ(dispatcher->open_handles(), 0u);
}

// Keeps the texts of the messages logged while it is a sink.
class CollectingSink : public util::LogSink {
 public:
  void write(const util::LogMessage& message) override { texts.push_back(message.text()); }
  // The whole text must match, not a part of it.
  bool saw(std::string_view text) const {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  std::vector<std::string> texts;
};

TEST_F(SftpDispatcher, OpenHandlesPerChannelAreBounded) {
  auto log = std::make_shared<CollectingSink>();
  // This log is shared by the whole process, so the sink is taken out again below and does not
  // collect from later tests.
  util::message_log().add_sink(log);
  std::vector<Bytes> handles;
  // Fills the channel exactly to its limit; each of these opens must still succeed.
  for (std::size_t i = 0; i < RequestDispatcher::MAX_OPEN_HANDLES; ++i)
    handles.push_back(open_hello());
  // Opening a directory counts against the same limit as opening a file. The message check shows
  // that the limit refused it, not the fact that this path is a file.
  Reply refused = request(req(SSH_FXP_OPENDIR, 7).put_string("/uri/" + HELLO));
  EXPECT_EQ(refused.code, SSH_FX_FAILURE);
  EXPECT_EQ(refused.message,
            "too many open handles on this channel (at most 64); close some first");
  util::message_log().remove_sink(log);
  // The operator is told as well as the client. Both texts spell out 64, so they change together
  // with MAX_OPEN_HANDLES.
  EXPECT_TRUE(log->saw("open refused: the channel has 64 handles open"));
  // Closing one handle frees one place at once, and the open that follows checks that it gets a
  // handle.
  EXPECT_EQ(request(req(SSH_FXP_CLOSE, 8).put_string(handles.back())).code, SSH_FX_OK);
  open_hello();
}

}  // namespace
}  // namespace merva::sftp
