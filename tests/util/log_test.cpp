/*
 * Follows log events from the call to their output. msg, err and the mixins feed a shared message
 * log, which numbers the messages and hands them to its sinks; a capturing sink and a fixed clock
 * make the results exact. Failures given to err also reach the framework log, whose observers
 * receive fields or write text lines. Field values are converted on the way in, with undecodable
 * bytes escaped. The shared logs outlive a test, so the fixture has to undo its registrations.
 */
#include "node/util/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace merva::util {
namespace {
using namespace merva::literals;

// Copies each message it is given, so that tests can inspect them after the logging call has
// returned.
class CaptureSink : public LogSink {
 public:
  void write(const LogMessage& message) override { messages.push_back(message); }
  std::vector<LogMessage> messages;
};

// Captures the message log and the framework log for one test.
class MessageLogTest : public ::testing::Test {
 protected:
  // The fixed clock lets times be compared exactly; 1704164645.678 is 2024-01-02 03:04:05.678 UTC.
  // Sink, clock and observer are set on logs shared with other tests, so anything added here needs
  // its counterpart in TearDown.
  void SetUp() override {
    message_log().add_sink(sink_);
    message_log().set_clock([] { return 1704164645.678; });
    observer_ = framework_log().add_observer([this](const LogFields& e) { events_.push_back(e); });
  }
  void TearDown() override {
    message_log().remove_sink(sink_);
    message_log().set_clock(nullptr);
    // The observer's lambda holds this, so if it stayed registered the log would call into a
    // destroyed fixture.
    framework_log().remove_observer(observer_);
  }
  // At least one message must have been captured, since back() on an empty vector is undefined.
  const LogMessage& last() const { return sink_->messages.back(); }
  // Searches by number, so callers need not know a message's position in the sink. The reference
  // points into the sink's vector, and logging another message may invalidate it. An unknown
  // number throws, which fails the test with that number in the text.
  const LogMessage& message(MessageId id) const {
    for (const auto& m : sink_->messages) {
      if (m.num == id) return m;
    }
    throw std::out_of_range("no message " + std::to_string(id));
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::vector<LogFields> events_;
  FrameworkLog::ObserverId observer_ = 0;
};

TEST(LogLevels, RiseInOrderAndHaveTheirNames) {
  const std::pair<LogLevel, const char*> levels[] = {
      {LogLevel::NOISY, "NOISY"},     {LogLevel::OPERATIONAL, "OPERATIONAL"},
      {LogLevel::UNUSUAL, "UNUSUAL"}, {LogLevel::INFREQUENT, "INFREQUENT"},
      {LogLevel::CURIOUS, "CURIOUS"}, {LogLevel::WEIRD, "WEIRD"},
      {LogLevel::SCARY, "SCARY"},     {LogLevel::BAD, "BAD"}};
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    EXPECT_EQ(level_name(levels[i].first), levels[i].second);
    if (i > 0) {
      EXPECT_LT(static_cast<int>(levels[i - 1].first), static_cast<int>(levels[i].first));
    }
  }
  // A value between the named levels falls back to its number.
  EXPECT_EQ(level_name(static_cast<LogLevel>(21)), "LEVEL 21");
}

TEST_F(MessageLogTest, MsgNumbersMessagesAndKeepsTheirParts) {
  const MessageId first = msg("starting");
  const MessageId second = msg(
      "lease renewed", {{"count", 3}},
      {.level = LogLevel::NOISY, .facility = "merva.storage", .parent = first, .umid = "Xq3a9B"});
  // Numbers are consecutive, which the test can rely on because nothing else logs between the two
  // calls.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(message(first).level, LogLevel::OPERATIONAL);
  EXPECT_EQ(message(first).facility, "");
  EXPECT_FALSE(message(first).parent);
  const LogMessage& m = message(second);
  EXPECT_EQ(m.level, LogLevel::NOISY);
  EXPECT_EQ(m.facility, "merva.storage");
  EXPECT_EQ(m.parent, first);
  EXPECT_EQ(m.umid, "Xq3a9B");
  EXPECT_EQ(m.time, 1704164645.678);
  EXPECT_EQ(m.fields, (LogFields{{"count", 3}}));
  // Being inside a static_assert, this also requires that a Umid can be built at compile time.
  static_assert(Umid("LkD9Pw").view() == "LkD9Pw");
}

TEST_F(MessageLogTest, TextReplacesNamedKeywordsOnly) {
  struct Case {
    const char* format;
    LogFields fields;
    const char* text;
  };
  // Replacement is forgiving: a placeholder without a matching field, an unfinished one and a lone
  // percent sign are all copied unchanged, so a bad format still yields readable text. The r form
  // adds quotes, turning abc into 'abc'.
  const Case cases[] = {
      {"file size: %(size)d", {{"size", 1234}}, "file size: 1234"},
      {"name %(name)s, quoted %(name)r", {{"name", "abc"}}, "name abc, quoted 'abc'"},
      {"%(missing)s and %(size)d", {{"size", 1}}, "%(missing)s and 1"},
      {"literal %(size)d", {}, "literal %(size)d"},
      {"100% done %(x", {{"x", 1}}, "100% done %(x"},
      {"list %(l)s", {{"l", std::vector<int>{1, 2}}}, "list [1, 2]"},
  };
  for (const auto& c : cases) {
    msg(c.format, c.fields);
    EXPECT_EQ(last().text(), c.text) << c.format;
  }
}

TEST(LogValueConversion, BytesBecomeTextWithEscapesForNonUtf8) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  // Just the bytes that do not decode are escaped, one by one: in the third case the a is kept and
  // the two bytes left over become \xe2 and \xe2's follower \x82. Complete sequences, such as the
  // four-byte one in the last case, pass through unchanged.
  const Case cases[] = {
      {"\xff"_b, "\\xff"},
      {"caf\xc3\xa9"_b, "caf\xc3\xa9"},
      {"a\xe2\x82"_b, "a\\xe2\\x82"},                  // truncated sequence
      {"\xed\xa0\x80"_b, "\\xed\\xa0\\x80"},           // a surrogate is not UTF-8
      {"\xc0\xaf"_b, "\\xc0\\xaf"},                    // overlong
      {"\xf4\x90\x80\x80"_b, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80!"_b, "\xf0\x9f\x98\x80!"},
  };
  for (const auto& c : cases) EXPECT_EQ(*LogValue(c.bytes).text(), c.text) << to_hex(c.bytes);
}

TEST(LogValueConversion, TextThatIsNotUtf8IsEscapedLikeBytes) {
  EXPECT_EQ(*LogValue(std::string("path\xff")).text(), "path\\xff");
  EXPECT_EQ(*LogValue("caf\xc3\xa9").text(), "caf\xc3\xa9");
}

TEST(LogValueConversion, ContainersAreConvertedInside) {
  const std::map<std::string, std::vector<Bytes>> shares = {{"7", {"\xff"_b, "ok"_b}}};
  const LogValue value(shares);
  // The assertion ends the test here when the key is missing, before the next line would
  // dereference a null pointer.
  ASSERT_NE(value.value().find(Value("7")), nullptr);
  EXPECT_EQ(*value.value().find(Value("7")), LogValue::list({"\\xff", "ok"}).value());
  // A std::set iterates in ascending order, so {3, 1} becomes the list [1, 3].
  EXPECT_EQ(LogValue(std::set<int>{3, 1}), LogValue::list({1, 3}));
  // The stored text has one backslash, and JSON escapes it again, hence two in the output.
  EXPECT_EQ(value.to_json(), R"({"7": ["\\xff", "ok"]})");
  EXPECT_EQ(LogValue("caf\xc3\xa9").to_json(), R"("caf\u00e9")");
  // The text form differs from JSON: it has single quotes and a capitalised True.
  EXPECT_EQ(LogValue::map({{"a", 1}, {"b", true}}).to_text(), "{'a': 1, 'b': True}");
  // Pointers would turn into booleans; RPC values carry secrets; others do not convert.
  static_assert(!std::is_constructible_v<LogValue, const int*>);
  static_assert(!std::is_constructible_v<LogValue, Value>);
  static_assert(!std::is_constructible_v<LogValue, std::pair<int, int>>);
}

TEST_F(MessageLogTest, KeywordBytesReachTheLogAsEscapedText) {
  msg("share corrupt", {{"si", "\xff\x01"_b}});
  // Only ff is escaped. The control byte 01 is valid UTF-8 and stays as it is until some output
  // format escapes it.
  EXPECT_EQ(last().fields, (LogFields{{"si", "\\xff\x01"}}));
}

TEST_F(MessageLogTest, ErrLogsFailuresAtUnusualUnlessGivenALevel) {
  const std::runtime_error failure("disk gone");
  // The failure is kept apart from the fields: text() appends it to the message after a colon,
  // while fields still holds just shnum.
  err(std::make_exception_ptr(failure), "lease write failed", {{"shnum", 4}});
  EXPECT_EQ(last().level, LogLevel::UNUSUAL);
  ASSERT_TRUE(last().failure);
  EXPECT_EQ(last().failure->type, "std::runtime_error");
  EXPECT_EQ(last().text(), "lease write failed: std::runtime_error: disk gone");
  EXPECT_EQ(last().fields, (LogFields{{"shnum", 4}}));

  // With no message given, the text is the failure alone, without a leading colon.
  err(std::make_exception_ptr(failure), {}, {}, {.level = LogLevel::WEIRD});
  EXPECT_EQ(last().level, LogLevel::WEIRD);
  EXPECT_EQ(last().text(), "std::runtime_error: disk gone");
}

TEST_F(MessageLogTest, ErrTakesTheHandledExceptionAndWritesTheFrameworkLogToo) {
  try {
    throw std::invalid_argument("bad share number");
  } catch (...) {
    // No exception is passed, so err takes the one being handled; that works only while control is
    // inside a catch block.
    err("while reading", {{"shnum", 9}}, {.umid = "Ab12Cd"});
  }
  EXPECT_EQ(last().failure->to_text(), "std::invalid_argument: bad share number");
  EXPECT_EQ(last().umid, "Ab12Cd");
  ASSERT_EQ(events_.size(), 1u);
  // The framework event carries the message log's fixed time, and the failure appears as text. The
  // caller's own field, shnum, travels beside the ones the log adds.
  const LogFields expected{{"log_time", 1704164645.678},
                           {"log_level", "error"},
                           {"log_format", "while reading"},
                           {"log_failure", "std::invalid_argument: bad share number"},
                           {"shnum", 9},
                           {"log_system", framework_log().source()}};
  // The lambda runs only when the comparison fails, because gtest evaluates the streamed message
  // only then.
  EXPECT_EQ(events_[0], expected) << [&] {
    std::string text;
    for (const auto& field : events_[0]) text += field.name + "=" + field.value.to_json() + " ";
    return text;
  }();
}

TEST(FrameworkLogTest, TextObserverWritesTimeSourceAndText) {
  FrameworkLog log;
  std::ostringstream out;
  auto id = log.add_text_observer(out);
  log.msg("My pid: 7");
  // Source and time format change between messages, so one stream shows both states: the first
  // line has the source "-" and the default time, the later ones have Client and the node's time.
  log.set_source("Client");
  log.set_time_formatter(formatTimeMervaStyle);
  log.msg("client running");
  log.err(std::make_exception_ptr(std::runtime_error("gone")), "stopping failed");
  log.remove_observer(id);
  log.msg("not written");
  // The default time is local, ISO 8601 with the zone offset; the node's
  // is UTC with milliseconds.
  const std::string merva_time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z)";
  // regex_match needs the whole output to fit, so the message logged after the observer's removal
  // would make it fail. A failure follows its message on a separate line that starts with a tab.
  EXPECT_TRUE(std::regex_match(
      out.str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} \[-\] My pid: 7\n)" +
                            merva_time + R"( \[Client\] client running\n)" + merva_time +
                            R"( \[Client\] stopping failed\n\tstd::runtime_error: gone\n)")))
      << out.str();
}

TEST(FrameworkLogTest, AFailedStreamIsLeftAlone) {
  FrameworkLog log;
  std::ostringstream out;
  out.setstate(std::ios::badbit);  // the reader of the node's output has gone
  auto id = log.add_text_observer(out);
  // A stream that can no longer be written must not turn an ordinary msg call into an error for
  // its caller.
  EXPECT_NO_THROW(log.msg("still running"));
  log.remove_observer(id);
}

TEST_F(MessageLogTest, LogMixinChainsAnObjectsMessagesToItsFirst) {
  const MessageId grandparent = msg("upload begins");
  LogMixin object("merva.upload", grandparent);
  const MessageId m1 = object.log("one");
  const MessageId m2 = object.log("two");
  const MessageId m3 = object.log("three", {}, {.facility = "merva.encoder"});
  const MessageId explicit_parent = msg("elsewhere");
  const MessageId m4 = object.log("four", {}, {.parent = explicit_parent});
  // The object's first message takes the parent given at construction and then becomes the parent
  // of the later ones, so two and three both hang from one and not from each other. A parent or
  // facility given in a call wins over the object's own.
  EXPECT_EQ(message(m1).parent, grandparent);
  EXPECT_EQ(message(m2).parent, m1);
  EXPECT_EQ(message(m3).parent, m1);
  EXPECT_EQ(message(m4).parent, explicit_parent);
  EXPECT_EQ(message(m1).facility, "merva.upload");
  EXPECT_EQ(message(m3).facility, "merva.encoder");

  LogMixin orphan;
  const MessageId o1 = orphan.log("first", {}, {.parent = grandparent});
  const MessageId o2 = orphan.log("second");
  EXPECT_EQ(message(o1).parent, grandparent);
  EXPECT_EQ(message(o2).parent, o1);  // the first message is the object's, whatever its parent
  EXPECT_EQ(message(o2).facility, "");
}

TEST_F(MessageLogTest, PrefixingLogMixinPutsItsTextFormAndPrefixFirst) {
  PrefixingLogMixin a("ShareFinder", "merva.immutable.download", std::nullopt, "abc");
  PrefixingLogMixin b("ShareFinder");
  PrefixingLogMixin other("Encoder");
  // Serials are compared with each other and not with fixed numbers, so objects made earlier in
  // the process do not matter. The order of construction does: b has to come right after a, and
  // bytes_prefix has to be the next Encoder after other.
  EXPECT_EQ(b.get_serial(), a.get_serial() + 1);
  EXPECT_EQ(a.prefix(), a.repr() + "(abc): ");
  EXPECT_EQ(a.repr(), "<ShareFinder #" + std::to_string(a.get_serial()) + ">");

  a.log("found %(n)d shares", {{"n", 3}});
  EXPECT_EQ(last().text(), a.repr() + "(abc): found 3 shares");
  EXPECT_EQ(last().facility, "merva.immutable.download");
  // Logging without a message still writes the prefix with its colon and blank; b has no prefix
  // text of its own, so the parentheses are left out as well.
  b.log();
  EXPECT_EQ(last().text(), b.repr() + ": ");

  // In a prefix the undecodable byte becomes U+FFFD, encoded as ef bf bd, and not the \xff escape
  // that field values get.
  PrefixingLogMixin bytes_prefix("Encoder", std::nullopt, std::nullopt, BytesView("si\xff"_b));
  EXPECT_EQ(bytes_prefix.get_serial(), other.get_serial() + 1);
  EXPECT_EQ(bytes_prefix.prefix(), bytes_prefix.repr() + "(si\xEF\xBF\xBD): ");
}

TEST(LogFileTime, UtcDateBlankTimeWithMillisecondsAndZ) {
  struct Case {
    double when;
    const char* text;
  };
  // The time is rounded to microseconds and then cut to milliseconds: 0.9999996 becomes 1000000
  // microseconds and so 1.000, while a fraction of .9999 is 999900 microseconds and is cut to
  // .999. Before 1970 the fraction counts up from the earlier second, so -0.5 is 23:59:59.500.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00.000Z"},
      {1704164645.678, "2024-01-02 03:04:05.678Z"},
      {1704164645.0, "2024-01-02 03:04:05.000Z"},
      {1704164645.9999, "2024-01-02 03:04:05.999Z"},  // truncated, not rounded
      {1704164645.0005, "2024-01-02 03:04:05.000Z"},
      {0.9999996, "1970-01-01 00:00:01.000Z"},  // rounds to the next whole microsecond
      {-0.5, "1969-12-31 23:59:59.500Z"},
      {951825600, "2000-02-29 12:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTimeMervaStyle(c.when), c.text) << c.when;
  EXPECT_THROW(formatTimeMervaStyle(std::nan("")), std::invalid_argument);
  // This value is finite but far outside any calendar date, so a check for NaN alone would not be
  // enough.
  EXPECT_THROW(formatTimeMervaStyle(1e300), std::invalid_argument);
}

TEST(LibraryLog, HandlersSeeRecordsAtOrAboveTheirLevel) {
  std::vector<std::string> seen;
  const auto id = library_log().add_handler(
      LibraryLevel::INFO, [&](const LibraryRecord& r) { seen.push_back(r.message); });
  // The threshold is inclusive: DEBUG is dropped, while INFO itself gets through to a handler
  // added at INFO.
  library_log().log({LibraryLevel::DEBUG, "ssh", "chatter", std::nullopt});
  library_log().log({LibraryLevel::INFO, "ssh", "listening", std::nullopt});
  library_log().log({LibraryLevel::ERROR, "ssh", "failed", std::nullopt});
  // The handler refers to the local vector, so it has to be removed before the test returns.
  library_log().remove_handler(id);
  library_log().log({LibraryLevel::ERROR, "ssh", "after", std::nullopt});
  EXPECT_EQ(seen, (std::vector<std::string>{"listening", "failed"}));
  EXPECT_EQ(library_level_name(LibraryLevel::WARNING), "WARNING");
  EXPECT_EQ(library_level_name(static_cast<LibraryLevel>(25)), "Level 25");
}

}  // namespace
}  // namespace merva::util
