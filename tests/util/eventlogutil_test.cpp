/*
 * Tests structured logging from the calls that make records to the files that hold them. Many
 * cases capture records in memory and compare an outline of types, statuses and levels under a
 * fixed clock; others parse destination descriptions, rotate real files or run a writer thread.
 * The log reached through event_log() is shared by the tests, so whatever a test attaches to it
 * must be detached again: the capturing fixture does so in its teardown, and the service test by
 * stopping its service.
 */
#include "node/util/eventlogutil.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "node/util/jsonbytes.hpp"

namespace merva::util {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Keeps records in memory in the order they arrive. Writing takes the lock because ThreadedWriter
// may call it from another thread. The tests read records without the lock, so they must do so on
// the writing thread or after writing has ended.
class CaptureDestination : public Destination {
 public:
  void write(const EventRecord& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
  std::mutex mutex;
  std::vector<EventRecord> records;
};

// A record's field as text formatting shows it ("<absent>" when missing).
std::string text_of(const EventRecord& record, std::string_view key) {
  const Value* value = record.find(Value(key));
  if (value == nullptr) return "<absent>";
  // Text comes back bare and other kinds through repr, so a level reads as [3, 1] and a string has
  // no quotes around it.
  return value->is_text() ? value->as_text() : value->repr();
}

// Captures the structured log for one test, at a fixed time.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event_log().set_clock([] { return 1000.5; });
    event_log().add_destination(capture_);
  }
  void TearDown() override {
    // Undoes the changes to the shared log, which outlives the fixture. A destination left behind
    // would go on collecting the records of later tests.
    event_log().remove_destination(capture_);
    event_log().set_clock(nullptr);
  }
  const std::vector<EventRecord>& records() const { return capture_->records; }
  // "type status level" of every record, e.g. "upload started [1]".
  std::vector<std::string> outline() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      // An action_type marks the start or end of an action. A plain message has no status, so its
      // line has only a type and a level.
      const bool action = r.find(Value("action_type")) != nullptr;
      out.push_back(text_of(r, action ? "action_type" : "message_type") +
                    (action ? " " + text_of(r, "action_status") : "") + " " +
                    text_of(r, "task_level"));
    }
    return out;
  }

  std::shared_ptr<CaptureDestination> capture_ = std::make_shared<CaptureDestination>();
};

TEST_F(EventLogTest, ActionsNestAndNumberTheirSteps) {
  {
    Action upload = start_action("immutable:upload:chk:start", {{"size", 100}});
    // Makes upload the current action until the scope ends, so the records below attach to it.
    // Being declared after upload, it is destroyed first, and the context is left before the
    // action itself goes.
    ActionContext in_upload(upload);
    log_message("immutable:upload:get-share-placements", {{"happiness", 3}});
    // The nested action takes step 3 of upload and numbers its own records beneath it, from [3, 1]
    // for its start to [3, 3] for its end. The end of upload then comes as [4].
    with_action("immutable:encode:start", {}, [](Action& encode) {
      log_message("immutable:encode:segment");
      encode.add_success_fields({{"segments", 2}});
    });
    // The action ends here, while its context is still active; its destructor must not add a
    // second end record.
    upload.finish();
  }
  // No action is current any more, so the message begins a task of its own and is numbered [1].
  log_message("lonely");
  EXPECT_EQ(outline(), (std::vector<std::string>{
                           "immutable:upload:chk:start started [1]",
                           "immutable:upload:get-share-placements [2]",
                           "immutable:encode:start started [3, 1]",
                           "immutable:encode:segment [3, 2]",
                           "immutable:encode:start succeeded [3, 3]",
                           "immutable:upload:chk:start succeeded [4]",
                           "lonely [1]",
                       }));
  const std::string task = text_of(records()[0], "task_uuid");
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(task.size(), 36u);
  // Records 0 to 5 belong to upload, the nested action included, and share one task. Record 6 is
  // the lonely message, which must have another.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(text_of(records()[i], "task_uuid"), task);
  EXPECT_NE(text_of(records()[6], "task_uuid"), task);
  EXPECT_EQ(text_of(records()[0], "size"), "100");
  EXPECT_EQ(text_of(records()[0], "timestamp"), "1000.5");
  EXPECT_EQ(text_of(records()[4], "segments"), "2");
  EXPECT_FALSE(current_action());
}

TEST_F(EventLogTest, AFailingBodyFailsItsActionAndPassesTheException) {
  // The body declares an int result although it only throws, so the form of with_action for bodies
  // that return a value is the one tested.
  EXPECT_THROW(with_action("kestrovia:storage:http-client:request", {{"method", "GET"}},
                           [](Action& a) -> int {
                             a.add_success_fields({{"response_code", 200}});
                             throw std::runtime_error("connection lost");
                           }),
               std::runtime_error);
  // An assertion that stops the test, because the second record is read right after it.
  ASSERT_EQ(records().size(), 2u);
  const EventRecord& end = records()[1];
  EXPECT_EQ(text_of(end, "action_status"), "failed");
  EXPECT_EQ(text_of(end, "exception"), "std::runtime_error");
  EXPECT_EQ(text_of(end, "reason"), "connection lost");
  EXPECT_EQ(end.find(Value("response_code")), nullptr);  // success fields are for success only
  EXPECT_FALSE(current_action());
}

TEST_F(EventLogTest, AnActionLeftOpenEndsWithItsScope) {
  { Action quiet = start_action("storage-client:broker:set-static-servers"); }
  try {
    Action unwound = start_action("storage-client:broker:make-storage-server");
    // Unwinding destroys the open action, which must then record a failure. The quiet action above
    // left its scope normally and so counts as a success.
    throw std::logic_error("bad definition");
  } catch (const std::logic_error&) {
  }
  Action explicit_failure = start_action("explicit");
  explicit_failure.fail(std::make_exception_ptr(std::out_of_range("x")), {{"response_code", 404}});
  explicit_failure.finish();  // already ended: no record
  EXPECT_EQ(outline(), (std::vector<std::string>{
                           "storage-client:broker:set-static-servers started [1]",
                           "storage-client:broker:set-static-servers succeeded [2]",
                           "storage-client:broker:make-storage-server started [1]",
                           "storage-client:broker:make-storage-server failed [2]",
                           "explicit started [1]",
                           "explicit failed [2]",
                       }));
  // A destructor run by unwinding has no active handler, so std::current_exception gives it
  // nothing. It can tell that the action failed but not with which error.
  EXPECT_EQ(text_of(records()[3], "exception"), "unknown exception");
  EXPECT_EQ(text_of(records()[5], "response_code"), "404");
}

// A coroutine that logs on both sides of a wait. It must wait through the context and not with a
// bare co_await: that lets the context give the caller its own current action back on suspension
// and put this one in place again on resumption. Nothing calls finish, so the action ends when the
// locals are destroyed after co_return.
Deferred<int> locate_shareholders(Deferred<int> answer) {
  Action action = start_action("immutable:upload:locate-all-shareholders");
  AsyncActionContext context(action);
  log_message("asking");
  const int servers = co_await context.wait(answer);
  log_message("answered");
  action.add_success_fields({{"servers", servers}});
  co_return servers;
}

TEST_F(EventLogTest, AsyncContextFollowsTheCoroutineAcrossWaits) {
  Deferred<int> answer;
  // Runs at once as far as the wait, so the start and the first message are logged before the call
  // returns.
  Deferred<int> result = locate_shareholders(answer);
  EXPECT_FALSE(current_action());  // the caller has its own context back during the wait
  log_message("meanwhile");
  {
    Action other = start_action("other");
    ActionContext in_other(other);
    // Fired while another action is current, to check the switch in both directions: the resumed
    // coroutine must log to its own task, and the message after the callback must go to the other
    // action again.
    answer.callback(3);  // resumes the coroutine, which ends
    log_message("after");
  }
  EXPECT_EQ(result.value(), 3);
  // The coroutine goes on from [2] to [3] and [4] across the wait. The message after the callback
  // is [2] of the other action, so the coroutine used up none of its numbers.
  EXPECT_EQ(outline(), (std::vector<std::string>{
                           "immutable:upload:locate-all-shareholders started [1]",
                           "asking [2]",
                           "meanwhile [1]",
                           "other started [1]",
                           "answered [3]",
                           "immutable:upload:locate-all-shareholders succeeded [4]",
                           "after [2]",
                           "other succeeded [3]",
                       }));
  EXPECT_EQ(text_of(records()[5], "servers"), "3");
  // Record 4 is the message logged on resumption and record 0 the coroutine's start. The next
  // check pairs the message after the callback with the start of the other action.
  EXPECT_EQ(text_of(records()[4], "task_uuid"), text_of(records()[0], "task_uuid"));
  EXPECT_EQ(text_of(records()[6], "task_uuid"), text_of(records()[3], "task_uuid"));
}

TEST_F(EventLogTest, LogCallDeferredWrapsEachCallInAnAction) {
  Deferred<int> pending;
  auto get_version = log_call_deferred("kestrovia:storage:http-client:get-version", [&](int x) {
    log_message("inside", {{"x", x}});
    return pending;
  });
  Deferred<int> got = get_version(7);
  EXPECT_FALSE(got.called());
  // The wrapped function returned a copy of pending. Copies share one result, so firing the local
  // one also completes the Deferred that the caller holds.
  pending.callback(42);
  EXPECT_EQ(got.value(), 42);

  // Throws before there is a Deferred to return. The wrapper must turn that into a failed
  // Deferred, so callers find the error in the result and need no handler around the call.
  auto broken = log_call_deferred(
      "broken", []() -> Deferred<void> { throw std::runtime_error("failed at once"); });
  Deferred<void> failed = broken();
  ASSERT_TRUE(failed.failed());
  EXPECT_THROW(failed.value(), std::runtime_error);
  EXPECT_EQ(outline(), (std::vector<std::string>{
                           "kestrovia:storage:http-client:get-version started [1]",
                           "inside [2]",
                           "kestrovia:storage:http-client:get-version succeeded [3]",
                           "broken started [1]",
                           "broken failed [2]",
                       }));
  EXPECT_EQ(text_of(records()[4], "reason"), "failed at once");
}

TEST_F(EventLogTest, CallerFieldsCannotTakeTheRecordsOwnNames) {
  // A plain message has no action_type of its own, yet the name is still reserved. Otherwise a
  // reader that tells actions by that key, as outline() does, would take the message for an
  // action.
  log_message("m", {{"action_type", "forged"}});
  EXPECT_EQ(text_of(records().back(), "field_action_type"), "forged");
  // Drops the record just checked, so that index 0 below is the start of the action.
  capture_->records.clear();
  Action a = start_action("a", {{"task_level", "forged"}, {"action_status", "x"}});
  // Both the exception and the caller supply a reason. The one from the exception keeps the plain
  // name and the caller's moves to the prefixed one.
  a.fail(std::make_exception_ptr(std::runtime_error("boom")), {{"reason", "mine"}});
  EXPECT_EQ(text_of(records()[0], "task_level"), "[1]");
  EXPECT_EQ(text_of(records()[0], "field_task_level"), "forged");
  EXPECT_EQ(text_of(records()[0], "field_action_status"), "x");
  EXPECT_EQ(text_of(records()[1], "reason"), "boom");
  EXPECT_EQ(text_of(records()[1], "field_reason"), "mine");
}

TEST(EventLogValidators, RefuseWithTheirTexts) {
  const auto is_text = validateInstanceOf(Value::Kind::text);
  EXPECT_NO_THROW(is_text(Value("GET")));
  try {
    is_text(Value(5));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "5 not an instance of text");
  }
  // Given as PUT then GET, while the message below lists GET first, so its text does not follow
  // the order of the arguments. The refused value is shown bare and the members in quotes.
  const auto method = validateSetMembership({Value("PUT"), Value("GET")});
  EXPECT_NO_THROW(method(Value("PUT")));
  try {
    method(Value("POST"));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "POST not in {'GET', 'PUT'}");
  }
}

// --- Destination descriptions ---------------------------------------------------

TEST(EventlogDestination, ParsesFileDescriptions) {
  struct Case {
    const char* description;
    bool to_stdout;
    const char* path;
    std::uint64_t rotate_length;
    std::uint64_t max_rotated_files;
  };
  // A missing option gives the default: 1073741824 bytes, which is 1024 * 1024 * 1024, or 10
  // files. A repeated option keeps its last value, here 200, and an unknown one such as colour is
  // ignored. Only the first colon separates the kind, so x:y.log is a path, and zero is accepted
  // for both numbers.
  const Case cases[] = {
      {"file:-", true, "-", 1073741824, 10},
      {"file:-,rotate_length=x", true, "-", 1073741824, 10},  // options unread for stdout
      {"file:/tmp/a.log,max_rotated_files=3", false, "/tmp/a.log", 1073741824, 3},
      {"file:a.log,rotate_length=100,rotate_length=200,colour=red", false, "a.log", 200, 10},
      {"file:x:y.log,rotate_length=0,max_rotated_files=0", false, "x:y.log", 0, 0},
  };
  for (const auto& c : cases) {
    const DestinationSpec spec = parse_destination(c.description);
    EXPECT_EQ(spec.to_stdout, c.to_stdout) << c.description;
    EXPECT_EQ(spec.path, c.path) << c.description;
    EXPECT_EQ(spec.rotate_length, c.rotate_length) << c.description;
    EXPECT_EQ(spec.max_rotated_files, c.max_rotated_files) << c.description;
  }
}

TEST(EventlogDestination, RefusesBadDescriptionsWithTheirTexts) {
  struct Case {
    const char* description;
    const char* error;  // nullptr: any text
  };
  // The syslog:a@b row shows that an unknown kind is reported ahead of the @ check. That check
  // quotes everything after the kind, options included. Numbers must be whole and in range: -1 may
  // not wrap to a huge unsigned value, and the long run of nines does not fit in 64 bits.
  const Case cases[] = {
      {"stdout", "Eventlog destination description must be formatted like <kind>:<args>."},
      {"syslog:x", "Unknown destination description: syslog:x"},
      {"syslog:a@b", "Unknown destination description: syslog:a@b"},
      {"file:/tmp/a@b.log,rotate_length=5",
       "Unsupported escape character (@) in destination text ('/tmp/a@b.log,rotate_length=5')."},
      {"file:-@", "Unsupported escape character (@) in destination text ('-@')."},
      {"file:a.log,rotate_length", nullptr},
      {"file:a.log,rotate_length=12x", nullptr},
      {"file:a.log,max_rotated_files=-1", nullptr},
      {"file:a.log,max_rotated_files=99999999999999999999999", nullptr},
      {"file:", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<DestinationFactory> destinations;
    try {
      opt_eventlog_destination(destinations, c.description);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << c.description;
    } catch (const DestinationParseError& e) {
      if (c.error != nullptr) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    // A refusal must leave the list as it was, so a caller that catches the error holds no entry
    // for the bad description.
    EXPECT_TRUE(destinations.empty()) << c.description;
  }
}

TEST(EventlogDestination, HelpPrintsTheSyntaxAndExitsZero) {
  // The child is a fresh run of this test, not a fork: pool threads started
  // by earlier tests would be gone in a fork, and the leak check at its exit
  // would report what they held. It inherits the parent's path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path =
      (fs::temp_directory_path() / ("eventlog-help-" + std::to_string(getpid()))).string();
  // The child runs these lines again under a different process id and so computes a different
  // path. Because an existing value is not overwritten, it keeps the one set by the parent;
  // otherwise it would write a file that the parent never reads.
  setenv("EVENTLOG_HELP_OUT", path.c_str(), /*overwrite=*/0);
  const fs::path out = std::getenv("EVENTLOG_HELP_OUT");
  // The statement has to end the process itself, since returning from it fails the check. Ending
  // the process that way does not destroy locals such as stream, so the function must flush before
  // it exits for the text to reach the file.
  EXPECT_EXIT(
      {
        std::ofstream stream(out);
        opt_help_eventlog_destinations(stream);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(out);
  EXPECT_EQ(text,
            "Available destinations:\n"
            "\tfile:<path>[,rotate_length=<bytes>][,max_rotated_files=<count>]\n"
            "\tSensible defaults are supplied for rotate_length and max_rotated_files\n"
            "\tif they are not given.\n\n");
}

// --- Files and the service --------------------------------------------------------

class EventLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("eventlog-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers but does not create the directory. The service test needs it missing, to
    // check that the destination makes the parent directories, and the rotation test creates it
    // itself.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns one entry per record, with no extra one after the final newline. The result is empty
  // for a missing file as well as for an empty one.
  static std::vector<std::string> lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The rotation test counts in whole records, so each must take the same number of bytes. That
  // holds only while n is a single digit.
  static EventRecord record(int n) {
    return LogValue::map({{"n", n}, {"pad", "0123456789"}}).value();
  }

  fs::path dir_;
};

TEST_F(EventLogFileTest, ServiceWritesJsonLinesAndBridgesTheOtherLogs) {
  const fs::path path = dir_ / "sub" / "dir" / "events.log";
  std::vector<DestinationFactory> destinations;
  opt_eventlog_destination(destinations, "file:" + path.string());
  boost::asio::io_context reactor;
  auto service = eventlog_logging_service(reactor, destinations);
  EXPECT_TRUE(fs::exists(path));  // opened when the service is made

  service->start_service();
  with_action("kestrovia:storage:http-server:handle-request",
              {{"method", "GET"}, {"path", "/storage/v1/version"}}, [](Action& a) {
                a.add_success_fields({{"response_code", 200}});
              });
  framework_log().msg("merva running", {{"log_logger", "x"}, {"pid", 42}});
  // Must leave no line in the file: the bridge does not pass on this debug event.
  library_log().log({LibraryLevel::DEBUG, "ssh", "chatter", std::nullopt});
  library_log().log(
      {LibraryLevel::ERROR, "ssh", "handshake failed", FailureText{"SshError", "bad key"}});
  // Everything logged so far must be on disk when this returns, because the file is read straight
  // afterwards.
  service->stop_service();
  framework_log().msg("after stop");  // the bridges are gone
  log_message("after stop");          // and so is the destination

  std::vector<Json> got;
  for (const auto& line : lines(path)) got.push_back(Json::parse(line));
  // Two lines for the action, one for the framework message and two for the library error, which
  // gives its message and its traceback separately.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["action_type"], "kestrovia:storage:http-server:handle-request");
  EXPECT_EQ(got[0]["action_status"], "started");
  EXPECT_EQ(got[0]["path"], "/storage/v1/version");
  EXPECT_EQ(got[1]["action_status"], "succeeded");
  EXPECT_EQ(got[1]["response_code"], 200);
  EXPECT_EQ(got[1]["task_uuid"], got[0]["task_uuid"]);
  EXPECT_EQ(got[1]["task_level"], Json::array({2}));

  EXPECT_EQ(got[2]["message_type"], "eventlog:framework");
  EXPECT_EQ(got[2]["log_format"], "merva running");
  EXPECT_EQ(got[2]["pid"], 42);
  EXPECT_FALSE(got[2].contains("log_time"));
  // The caller passed log_logger above, so the bridge has to remove it, while an ordinary field
  // such as pid goes through unchanged.
  EXPECT_FALSE(got[2].contains("log_logger"));

  EXPECT_EQ(got[3]["message_type"], "eventlog:stdlib");
  EXPECT_EQ(got[3]["log_level"], "ERROR");
  EXPECT_EQ(got[3]["logger"], "ssh");
  EXPECT_EQ(got[3]["message"], "handshake failed");
  EXPECT_EQ(got[4]["message_type"], "eventlog:traceback");
  EXPECT_EQ(got[4]["reason"], "bad key");
}

TEST_F(EventLogFileTest, FileRotatesAndKeepsAtMostTheGivenNumber) {
  fs::create_directories(dir_);
  const fs::path path = dir_ / "events.log";
  // The extra byte is the newline that ends each record in the file.
  const std::size_t line = jsonbytes::dumps(record(0)).size() + 1;  // the size of every record
  {
    // The limit is exactly two records, so nine writes rotate the file four times and leave one
    // record over. With two old files kept, records 0 to 3 are gone.
    FileDestination file(path, 2 * line, 2);
    for (int n = 0; n < 9; ++n) file.write(record(n));
  }
  // Records 0-1, 2-3, 4-5, 6-7 filled files; the oldest went; 8 is in the current one.
  EXPECT_EQ(lines(path).size(), 1u);
  EXPECT_EQ(Json::parse(lines(path)[0])["n"], 8);
  EXPECT_EQ(Json::parse(lines(dir_ / "events.log.1")[0])["n"], 6);
  EXPECT_EQ(Json::parse(lines(dir_ / "events.log.2")[0])["n"], 4);
  EXPECT_FALSE(fs::exists(dir_ / "events.log.3"));

  {
    FileDestination reopened(path, 2 * line, 2);  // appends, counting what is there
    reopened.write(record(9));
  }
  // Record 9 joined record 8 and brought the file to exactly the limit. Rotation follows the write
  // that fills the file and does not wait for the next one, so the current file is already empty.
  EXPECT_TRUE(lines(path).empty());
  EXPECT_EQ(Json::parse(lines(dir_ / "events.log.1")[1])["n"], 9);

  const fs::path none = dir_ / "none.log";
  {
    // The limit is one record and no old files are kept, so each write fills the file and its
    // contents are then dropped.
    FileDestination file(none, line, 0);
    for (int n = 0; n < 3; ++n) file.write(record(n));
  }
  EXPECT_TRUE(lines(none).empty());
  EXPECT_FALSE(fs::exists(dir_ / "none.log.1"));
}

TEST(ThreadedWriter, WritesEveryProducersRecordsInOrderUntilStopped) {
  auto capture = std::make_unique<CaptureDestination>();
  // Taken before ownership moves into the writer; the pointer is valid only as long as the writer
  // keeps the object.
  CaptureDestination* seen = capture.get();
  ThreadedWriter writer(std::move(capture));
  writer.write(LogValue::map({{"before", "start"}}).value());  // dropped: not running
  writer.start();
  auto produce = [&writer](int producer) {
    for (int n = 0; n < 300; ++n) writer.write(LogValue::map({{"p", producer}, {"n", n}}).value());
  };
  std::thread a(produce, 0), b(produce, 1);
  // Both producers must be done before the writer stops, or their late records would be dropped
  // and the count would fall short of 600.
  a.join();
  b.join();
  // Must deliver everything still queued before it returns; the records are read below without the
  // lock.
  writer.stop();
  writer.write(LogValue::map({{"after", "stop"}}).value());  // dropped

  ASSERT_EQ(seen->records.size(), 600u);
  // The next number expected from each producer. Their records may interleave in any way, but the
  // numbers of one producer must arrive without a gap or a swap.
  int next[2] = {0, 0};
  for (const auto& r : seen->records) {
    const int p = std::stoi(text_of(r, "p"));
    EXPECT_EQ(std::stoi(text_of(r, "n")), next[p]++);
  }
}

}  // namespace
}  // namespace merva::util
