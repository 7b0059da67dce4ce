/*
 * Covers a polling helper that fixtures inherit: it runs a check at once, repeats it at an
 * interval on the event loop, and ends on success, on a timeout, on an exception from the check or
 * on errors gathered by an observer. Time moves only through advance, so no test really waits.
 */
#include "node/util/pollmixin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace merva::util {
namespace {

class PollTest : public ::testing::Test, public PollMixin {
 protected:
  EventLoop loop{ClockKind::test};
};

TEST_F(PollTest, SucceedsOnceTheCheckHolds) {
  int checks = 0;
  auto d = poll([&] { return ++checks == 3; }, 1);
  EXPECT_EQ(checks, 1);  // at once
  // The checks fall at times 0, 1 and 2, so this advance covers the second and third. The empty
  // call list then shows that no timer is left behind.
  loop.advance(2);
  EXPECT_TRUE(d.succeeded());
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(loop.pending_calls().empty());
}

TEST_F(PollTest, FailsPastTheCutOffWithTheCheckNamed) {
  auto d = poll([] { return false; }, 1, 5, "is_ready");
  loop.advance(10);
  try {
    d.value();
    FAIL() << "poll did not time out";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "PollMixin never saw is_ready return True");
  }
}

TEST_F(PollTest, WithoutTimeoutNeverFailsByTime) {
  bool ready = false;
  auto d = poll([&] { return ready; }, 100, std::nullopt);
  // With an interval of 100 this spans about 100000 intervals without a timeout.
  loop.advance(1e7);
  EXPECT_FALSE(d.called());
  ready = true;
  loop.advance(100);
  EXPECT_TRUE(d.succeeded());
}

TEST_F(PollTest, CheckExceptionEndsThePoll) {
  auto d = poll([]() -> bool { throw std::runtime_error("check broke"); });
  EXPECT_THROW(d.value(), std::runtime_error);
}

class SnoopedErrors : public ErrorObserver {
 public:
  std::vector<std::exception_ptr> getErrors() const override { return errors; }
  std::vector<std::exception_ptr> errors;
};

class SnoopingPoll : public PollTest {
 protected:
  const ErrorObserver* _observer() const override { return &snooped; }
  SnoopedErrors snooped;
};

TEST_F(SnoopingPoll, SnoopedErrorsEndThePollUnlessIgnored) {
  snooped.errors.push_back(std::make_exception_ptr(std::out_of_range("ignored kind")));
  // The stored out_of_range is skipped by its type, so only the runtime_error added later ends the
  // poll, which then fails with a message of its own.
  _poll_should_ignore_these_errors = {typeid(std::out_of_range)};
  auto d = poll([] { return false; }, 1);
  loop.advance(1);
  EXPECT_FALSE(d.called());
  snooped.errors.push_back(std::make_exception_ptr(std::runtime_error("real")));
  loop.advance(1);
  try {
    d.value();
    FAIL() << "poll did not stop";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Errors snooped, terminating early");
  }
  _poll_should_ignore_these_errors.clear();
}

}  // namespace
}  // namespace merva::util
