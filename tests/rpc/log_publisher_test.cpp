// The message log over RPC: the history's buckets, incident reports (one
// per storm, trailing limits), the publisher's bounded subscriber queues and
// its incident lookups, and the log tool's command.
#include "node/rpc/log_publisher.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "node/rpc/incident.hpp"
#include "node/rpc/logtool.hpp"
#include "node/util/fileutil.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::rpc {
namespace {

using util::LogLevel;

// The time depends on num alone, so texts made from it can be written out in the tests: num 7
// gives 1700000007.5, which is 22:13:27.500Z.
util::LogMessage message(std::uint64_t num, LogLevel level, std::string text = "m") {
  util::LogMessage m;
  m.num = num;
  m.time = 1700000000.5 + static_cast<double>(num);
  m.level = level;
  m.facility = "merva.test";
  m.format = std::move(text);
  return m;
}

// With a limit of 3, the nine NOISY messages 2 to 10 shrink to the last three, while WEIRD message
// 1 stays although it is the oldest. The snapshot joins the buckets in order of number.
TEST(LogHistory, SeriousMessagesSurviveAFloodOfRoutineOnes) {
  LogHistory history(3);
  history.write(message(1, LogLevel::WEIRD));
  for (std::uint64_t n = 2; n <= 10; ++n) history.write(message(n, LogLevel::NOISY));
  history.write(message(11, LogLevel::UNUSUAL));
  std::vector<std::uint64_t> nums;
  for (const auto& m : history.snapshot()) nums.push_back(m.num);
  EXPECT_EQ(nums, (std::vector<std::uint64_t>{1, 8, 9, 10, 11}));
}

TEST(LogEvent, CarriesTheMessageAndItsText) {
  util::LogMessage m = message(7, LogLevel::CURIOUS, "share %(shnum)s of %(si)s");
  m.umid = "Ab3dEf";
  m.parent = 5;
  // The bytes field is not valid text: 0xff is shown as an escape, and 0x41 as the letter A.
  m.fields = {{"shnum", 3}, {"si", Bytes{0xff, 0x41}}};
  Value event = event_to_value(m);
  EXPECT_EQ(event.at("num").as_int64(), 7);
  EXPECT_EQ(event.at("parent").as_int64(), 5);
  EXPECT_EQ(event.at("message").as_text(), "share 3 of \\xffA");
  EXPECT_EQ(format_event(event),
            "2023-11-14 22:13:27.500Z CURIOUS [merva.test] share 3 of \\xffA (umid Ab3dEf)");
}

class IncidentTest : public ::testing::Test {
 protected:
  std::vector<std::string> reports() { return list_incidents(dir / "incidents"); }
  // Lists the directory anew on each call. Index 0 is the oldest report kept, so an index can mean
  // another report once old ones are deleted.
  Incident report(std::size_t i) { return read_incident(dir / "incidents/" + reports().at(i)); }

  util::EventLoop loop{util::ClockKind::test};
  tests::TempDir dir;
  std::shared_ptr<LogHistory> history = std::make_shared<LogHistory>();
  // Built from loop, history and dir, so it has to be declared after them; it is also destroyed
  // before them.
  IncidentReporter reporter{loop, history, dir / "incidents", Value(ValueMap{})};
  std::uint64_t next = 1;
  void log(LogLevel level, std::string text = "m") {
    util::LogMessage m = message(next++, level, std::move(text));
    // The reporter goes first: while it handles a message, the history holds only the earlier
    // ones, not yet the message itself.
    reporter.write(m);
    history->write(m);
  }
};

TEST_F(IncidentTest, OneReportPerStormWithHistoryAndTrailingMessages) {
  log(LogLevel::OPERATIONAL, "earlier");
  log(LogLevel::CURIOUS, "not yet");
  log(LogLevel::WEIRD, "trigger");
  // BAD messages are serious enough to trigger a report, but while one is open they only join it
  // as trailing messages.
  for (int i = 0; i < 5; ++i) log(LogLevel::BAD, "storm");
  EXPECT_TRUE(reports().empty());
  loop.advance(INCIDENT_TRAILING_SECONDS);
  ASSERT_EQ(reports().size(), 1u);
  Incident incident = report(0);
  EXPECT_EQ(incident.trigger.at("message").as_text(), "trigger");
  // Two messages from before the trigger, the trigger itself and five of the storm make 8.
  ASSERT_EQ(incident.events.size(), 8u);
  EXPECT_EQ(incident.events[0].at("message").as_text(), "earlier");
  EXPECT_EQ(incident.events[7].at("message").as_text(), "storm");

  // Once closed, the next trigger opens a new report, but not during the
  // quiet period; the report after it tells how many it passed over.
  log(LogLevel::SCARY, "too soon");
  log(LogLevel::BAD, "too soon");
  // An open report keeps a timer for its trailing time, so no pending call means that none was
  // opened.
  EXPECT_TRUE(loop.pending_calls().empty()) << "a report opened in the quiet period";
  loop.advance(INCIDENT_QUIET_SECONDS);
  log(LogLevel::SCARY, "again");
  // Closes the open report at once, without waiting for its trailing time.
  reporter.flush();
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(report(1).trigger.at("message").as_text(), "again");
  // The two "too soon" triggers are counted in the report that follows them; the first report was
  // closed before they came and stays at 0.
  EXPECT_EQ(report(1).suppressed, 2u);
  EXPECT_EQ(report(0).suppressed, 0u);
  EXPECT_TRUE(loop.pending_calls().empty());
}

TEST_F(IncidentTest, OnlyTheNewestReportsAreKept) {
  // A peer that makes the node log serious messages forever fills no disk.
  for (std::size_t i = 0; i < INCIDENT_MAX_REPORTS + 3; ++i) {
    log(LogLevel::WEIRD, "trigger " + std::to_string(i));
    reporter.flush();
    // Without this, the next trigger would fall in the quiet period and open no report.
    loop.advance(INCIDENT_QUIET_SECONDS);
  }
  std::vector<std::string> kept = reports();
  ASSERT_EQ(kept.size(), INCIDENT_MAX_REPORTS);
  // Triggers are numbered from 0 and three more are made than are kept, so 0, 1 and 2 are gone and
  // 3 is the oldest.
  EXPECT_EQ(report(0).trigger.at("message").as_text(), "trigger 3");
  EXPECT_EQ(report(kept.size() - 1).trigger.at("message").as_text(),
            "trigger " + std::to_string(INCIDENT_MAX_REPORTS + 2));
}

TEST_F(IncidentTest, TrailingMessagesAreBounded) {
  log(LogLevel::WEIRD, "trigger");
  for (std::size_t i = 0; i < INCIDENT_TRAILING_MESSAGES; ++i) log(LogLevel::NOISY);
  // Closed by the count, before the timer.
  ASSERT_EQ(reports().size(), 1u);
  // The limit counts only what follows the trigger, hence the 1 added for the trigger; nothing was
  // logged before it.
  EXPECT_EQ(report(0).events.size(), 1 + INCIDENT_TRAILING_MESSAGES);
  EXPECT_TRUE(loop.pending_calls().empty());
}

TEST_F(IncidentTest, AnUnwritableDirectoryIsLoggedNotRaised) {
  // A plain file in the path makes creating "sub" fail for any user, which missing permissions
  // would not do for root.
  util::write(dir / "incidents", "a file where the directory belongs", "wt");
  IncidentReporter blocked(loop, history, dir / "incidents/sub", Value(ValueMap{}));
  blocked.write(message(1, LogLevel::BAD));
  EXPECT_NO_THROW(blocked.flush());
  // No path is recorded for a report that could not be written.
  EXPECT_FALSE(blocked.last_report());
}

TEST(ReadIncident, RefusesFilesThatAreNotReports) {
  tests::TempDir dir;
  util::write(dir / "empty", "", "wt");
  util::write(dir / "json", "{\"x\": 1}\n", "wt");
  util::write(dir / "text", "hello\n", "wt");
  for (std::string name : {"empty", "json", "text"}) {
    EXPECT_THROW(read_incident(dir / name), std::runtime_error) << name;
  }
}

// A publisher served on a tub, and a client tub that subscribes.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose, so listening comes first; the location then names the real
    // port before the FURL is made that the client connects by.
    port = server->listen_on("tcp:0:interface=127.0.0.1");
    server->set_location("tcp:127.0.0.1:" + std::to_string(port));
    furl = server->register_reference(publisher);
    Deferred<std::shared_ptr<RemoteReference>> ref = client->get_reference(furl);
    loop.run_until(ref, 20);
    remote = ref.value();
  }
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d, 20);
    return d.value();
  }

  util::EventLoop loop{util::ClockKind::test};
  tests::TempDir dir;
  std::unique_ptr<Tub> server = Tub::create(loop, std::nullopt);
  std::unique_ptr<Tub> client = Tub::create(loop, std::nullopt);
  std::shared_ptr<LogHistory> history = std::make_shared<LogHistory>();
  std::shared_ptr<LogPublisher> publisher = std::make_shared<LogPublisher>(
      loop, history, dir / "incidents", Value(ValueMap{{Value("merva-nusk"), Value("1.20.0")}}));
  std::uint16_t port = 0;
  std::string furl;
  std::shared_ptr<RemoteReference> remote;
};

// Answers each msg only when the test releases it.
class SlowObserver final : public Referenceable {
 public:
  SlowObserver() : Referenceable(&RILogObserver()) {
    serve("msg", [this](Payload& args) {
      events.push_back(args.value.items()[0]);
      Deferred<Payload> answer;
      // The copy kept here shares its state with the one returned, so a later callback on it
      // answers the call.
      held.push_back(answer);
      return answer;
    });
    serve("done", [](Payload&) { return succeed(Payload()); });
  }
  void release() {
    // Taken out before answering, so that a msg arriving meanwhile adds to the emptied member and
    // not to the vector being walked.
    auto answers = std::move(held);
    held.clear();
    for (auto& answer : answers) answer.callback(Payload());
  }
  std::vector<Value> events;
  std::vector<Deferred<Payload>> held;
};

TEST_F(PublisherTest, ASlowSubscriberLosesMessagesNotTheNodeItsMemory) {
  auto observer = std::make_shared<SlowObserver>();
  Payload args;
  args.value = Value::list({args.add(observer), Value(false)});
  wait(remote->call("subscribe_to_all", std::move(args)));
  EXPECT_EQ(publisher->subscriber_count(), 1u);

  // Logged in one turn: the queue takes SUBSCRIBER_QUEUE_LIMIT, the rest is lost.
  const std::size_t extra = 7;
  std::size_t total = SUBSCRIBER_QUEUE_LIMIT + extra;
  // The loop does not run between these writes, so nothing is delivered and the queue has to hold
  // them all.
  for (std::size_t n = 1; n <= total; ++n) publisher->write(message(n, LogLevel::NOISY));
  // No more than the window is in flight while nothing is answered.
  for (int i = 0; i < 4000 && observer->events.size() < SUBSCRIBER_WINDOW; ++i) {
    loop.io().run_one_for(std::chrono::milliseconds(5));
  }
  // Gives a message sent beyond the window the chance to arrive before the exact count is checked.
  loop.poll();
  EXPECT_EQ(observer->events.size(), SUBSCRIBER_WINDOW);

  while (observer->events.size() < SUBSCRIBER_QUEUE_LIMIT) {
    std::size_t before = observer->events.size();
    // Each round answers what is in flight, which lets the publisher send more; the inner loop
    // waits for the first arrival.
    observer->release();
    for (int i = 0; i < 4000 && observer->events.size() == before; ++i) {
      loop.io().run_one_for(std::chrono::milliseconds(5));
    }
    // Ends the test if nothing came, where the outer loop would otherwise go on forever.
    ASSERT_GT(observer->events.size(), before);
  }
  observer->release();
  loop.poll();
  EXPECT_EQ(observer->events.size(), SUBSCRIBER_QUEUE_LIMIT);
  // The first event delivered after the loss says how many were lost.
  EXPECT_EQ(observer->events.front().at("dropped").as_uint64(), extra);
  // The newest messages are the ones lost: what arrives ends at the queue's limit, and the 7 after
  // it never come.
  EXPECT_EQ(observer->events.back().at("num").as_uint64(), SUBSCRIBER_QUEUE_LIMIT);
}

TEST_F(PublisherTest, IncidentsAreServedByTheirListedNamesOnly) {
  IncidentReporter reporter(loop, history, dir / "incidents", Value(ValueMap{}));
  reporter.write(message(3, LogLevel::WEIRD, "trigger"));
  reporter.flush();
  // Lies one level above the incidents and looks like a report's first line, so "../secret" names
  // a file that does exist.
  util::write(dir / "secret", "{\"incident\": {\"trigger\": {}}}\n", "wt");

  Value listed = wait(remote->call_remote("list_incidents", {}));
  ASSERT_EQ(listed.as_map().size(), 1u);
  std::string name = listed.as_map().begin()->first.as_text();
  EXPECT_EQ(listed.at(name).at("message").as_text(), "trigger");
  Value incident = wait(remote->call_remote("get_incident", {Value(name)}));
  EXPECT_EQ(incident.items()[0].at("num").as_int64(), 3);

  for (std::string bad : {"../secret", "incident-x.jsonl", ""}) {
    Deferred<Value> refused = remote->call_remote("get_incident", {Value(bad)});
    loop.run_until(refused, 20);
    EXPECT_THROW(refused.value(), RemoteException) << bad;
  }
}

TEST(LogTool, CommandLine) {
  tests::TempDir dir;
  util::EventLoop loop{util::ClockKind::test};
  // There is no history here, so the report holds only what the reporter itself was given.
  IncidentReporter reporter(loop, nullptr, dir / "logs/incidents", Value(ValueMap{}));
  reporter.write(message(1, LogLevel::BAD, "disk on fire"));
  reporter.flush();
  ASSERT_TRUE(reporter.last_report());

  std::ostringstream out, err;
  EXPECT_EQ(logtool_main({"dump", *reporter.last_report()}, out, err), 0);
  EXPECT_NE(out.str().find("BAD [merva.test] disk on fire"), std::string::npos) << out.str();

  std::ostringstream listed;
  // Takes the base directory and finds "logs/incidents" below it by itself, while dump above takes
  // the path of one report.
  EXPECT_EQ(logtool_main({"incidents", dir.path()}, listed, err), 0);
  // The name carries the time of the trigger, 1700000000.5 + 1, so 22-13-21, and not the loop's
  // clock. Searching backwards from position 0 tests for a prefix.
  EXPECT_EQ(listed.str().rfind("incident-2023-11-14--22-13-21Z-1.jsonl", 0), 0u) << listed.str();

  std::ostringstream bad;
  EXPECT_EQ(logtool_main({"tail", dir.path()}, out, bad), 1);  // no private/logport.furl
  EXPECT_NE(bad.str().find("no log port FURL"), std::string::npos) << bad.str();
  // Wrong usage, be it no command or an unknown one, exits with 2; a command that is known but
  // fails exits with 1, as tail does above.
  EXPECT_EQ(logtool_main({}, out, err), 2);
  EXPECT_EQ(logtool_main({"frobnicate"}, out, err), 2);
}

}  // namespace
}  // namespace merva::rpc
