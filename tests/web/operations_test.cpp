// The operations table on the test clock: when handles are forgotten
// (unread, read, retain-for, release-after-complete, cancel), reused
// handles, walk failures, bad retain-for values, and the redirect to a
// handle's page.
#include "node/web/operations.hpp"

#include <gtest/gtest.h>

#include "node/core/errors.hpp"
#include "node/web/common.hpp"

namespace merva::web {
namespace {

constexpr double DAY = 86400;

// Renders whether its monitor has finished, as the result pages do.
class StateRenderer final : public Resource {
 public:
  explicit StateRenderer(std::shared_ptr<Monitor> monitor) : monitor_(std::move(monitor)) {}
  Deferred<Response> render(Request&) override {
    return succeed(text_plain(monitor_->is_finished() ? "finished" : "running"));
  }

 private:
  std::shared_ptr<Monitor> monitor_;
};

class OperationsTest : public ::testing::Test {
 protected:
  Request request(const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    req.uri = target;
    req.headers = {{"Host", "127.0.0.1:3456"}};
    req.parse_target();
    return req;
  }

  std::shared_ptr<Monitor> start(const std::string& query) {
    auto monitor = std::make_shared<Monitor>();
    Request req = request("POST", "/uri/x?t=start-manifest&" + query);
    table_.add_monitor(req, monitor, std::make_shared<StateRenderer>(monitor));
    return monitor;
  }

  // Reads the handle; the rendered text, or the failure's (code, text).
  std::string read(const std::string& handle, const std::string& query = "",
                   const std::string& method = "GET") {
    Request req = request(method, "/operations/" + handle + (query.empty() ? "" : "?" + query));
    try {
      // A path step may fail as it is called or later.
      auto child = table_.get_dynamic_child(handle, req);
      return child.value()->render(req).value().body;
    } catch (...) {
      auto [text, code] = humanize_exception(std::current_exception());
      return std::to_string(code.value_or(500)) + " " + text;
    }
  }

  util::EventLoop loop_{util::ClockKind::test};
  OphandleTable table_{loop_};
};

TEST_F(OperationsTest, UnknownHandleIs404) {
  EXPECT_EQ(read("nosuch"), "404 unknown/expired handle 'nosuch'");
}

TEST_F(OperationsTest, HandleLifetimes) {
  struct Case {
    const char* name;
    const char* start_query;
    double runs_for;           // seconds before the walk finishes
    const char* read_query;    // read once after it finished; null: never read
    double kept_after_finish;  // seconds the handle stays after the finish (or the read)
  };
  const Case cases[] = {
      {"unread", "ophandle=a", 10, nullptr, 4 * DAY},
      {"unread long walk", "ophandle=a", 5 * DAY, nullptr, 5 * DAY},
      {"read once", "ophandle=a", 10, "output=json", DAY},
      {"retained at start", "ophandle=a&retain-for=60", 10, nullptr, 50},
      {"retained at read", "ophandle=a", 10, "retain-for=60", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto monitor = start(c.start_query);
    EXPECT_EQ(read("a"), "running");
    loop_.advance(c.runs_for);
    monitor->finish(std::any(1));
    if (c.read_query) {
      EXPECT_EQ(read("a", c.read_query), "finished");
    }
    loop_.advance(c.kept_after_finish - 1);
    EXPECT_TRUE(table_.has_handle("a"));
    loop_.advance(1);
    EXPECT_FALSE(table_.has_handle("a"));
    EXPECT_EQ(read("a"), "404 unknown/expired handle 'a'");
    EXPECT_TRUE(loop_.pending_calls().empty());
  }
}

TEST_F(OperationsTest, ReleaseAfterCompleteAnswersThenForgets) {
  auto monitor = start("ophandle=abc");
  // Not finished: the argument does nothing yet.
  EXPECT_EQ(read("abc", "release-after-complete=true"), "running");
  monitor->finish(std::any(1));
  EXPECT_EQ(read("abc", "release-after-complete=true"), "finished");
  EXPECT_EQ(read("abc"), "404 unknown/expired handle 'abc'");
  // No timer is left behind to release a later operation of that handle.
  EXPECT_TRUE(loop_.pending_calls().empty());
}

TEST_F(OperationsTest, CancelStopsTheWalkAndForgetsTheHandle) {
  auto monitor = start("ophandle=abc");
  // A GET with t=cancel is only a read.
  EXPECT_EQ(read("abc", "t=cancel"), "running");
  EXPECT_FALSE(monitor->is_cancelled());
  EXPECT_EQ(read("abc", "t=cancel", "POST"), "running");
  EXPECT_TRUE(monitor->is_cancelled());
  EXPECT_EQ(read("abc"), "404 unknown/expired handle 'abc'");
}

TEST_F(OperationsTest, TheTableHoldsABoundedNumberOfHandles) {
  std::vector<std::shared_ptr<Monitor>> monitors;
  for (std::size_t i = 0; i < OphandleTable::MAX_HANDLES; ++i) {
    monitors.push_back(start("ophandle=h" + std::to_string(i)));
    loop_.advance(1);
  }
  // Every one still runs: the next is refused and its walk stopped.
  auto refused = std::make_shared<Monitor>();
  Request req = request("POST", "/uri/x?t=start-manifest&ophandle=extra");
  try {
    table_.add_monitor(req, refused, std::make_shared<StateRenderer>(refused));
    ADD_FAILURE() << "a handle beyond the bound was taken";
  } catch (const WebError& e) {
    EXPECT_EQ(e.code(), 503u);
  }
  EXPECT_TRUE(refused->is_cancelled());
  EXPECT_FALSE(table_.has_handle("extra"));
  // Once some have finished, the one started first makes room.
  monitors[7]->finish(std::any(1));
  monitors[3]->finish(std::any(1));
  start("ophandle=extra");
  EXPECT_TRUE(table_.has_handle("extra"));
  EXPECT_FALSE(table_.has_handle("h3"));
  EXPECT_TRUE(table_.has_handle("h7"));
}

TEST_F(OperationsTest, AReusedHandleStartsAfresh) {
  auto first = start("ophandle=h&retain-for=60");
  auto second = start("ophandle=h");
  loop_.advance(61);
  EXPECT_EQ(read("h"), "running");
  // The first walk ending sets no timer for the second.
  first->finish(std::any(1));
  EXPECT_TRUE(loop_.pending_calls().empty());
  second->finish(std::any(2));
  loop_.advance(4 * DAY - 1);
  EXPECT_TRUE(table_.has_handle("h"));
  loop_.advance(1);
  EXPECT_FALSE(table_.has_handle("h"));
}

TEST_F(OperationsTest, AFailedWalkIsAnsweredByItsFailure) {
  auto monitor = start("ophandle=f");
  monitor->finish(std::make_exception_ptr(NoSuchChildError("gone")));
  EXPECT_EQ(read("f"), "404 No such child: gone");
  EXPECT_TRUE(table_.has_handle("f"));
}

TEST_F(OperationsTest, RetainForMustBeABoundedNonNegativeInteger) {
  for (const char* bad : {"-1", "9999999999999", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto monitor = std::make_shared<Monitor>();
    Request req = request("POST", std::string("/x?ophandle=b&retain-for=") + bad);
    EXPECT_THROW(table_.add_monitor(req, monitor, std::make_shared<StateRenderer>(monitor)),
                 WebError);
    EXPECT_FALSE(table_.has_handle("b"));
  }
  start("ophandle=b");
  EXPECT_EQ(read("b", "retain-for=-5").substr(0, 4), "400 ");
  // Not a number at all stays an unmapped failure.
  EXPECT_EQ(read("b", "retain-for=soon").substr(0, 4), "500 ");
  EXPECT_TRUE(loop_.pending_calls().empty());
}

TEST_F(OperationsTest, StopCancelsEveryTimer) {
  start("ophandle=a&retain-for=100");
  start("ophandle=b&retain-for=200");
  EXPECT_EQ(loop_.pending_calls().size(), 2u);
  EXPECT_TRUE(table_.stop_service().called());
  EXPECT_TRUE(loop_.pending_calls().empty());
  EXPECT_FALSE(table_.has_handle("a"));
}

TEST_F(OperationsTest, RedirectToTheHandlePage) {
  Request req = request("POST", "/uri/x/?t=start-manifest&ophandle=a%20b&output=JSON");
  Response response = table_.redirect_to(req);
  EXPECT_EQ(response.status, 302u);
  EXPECT_EQ(response.header("Location"), "http://127.0.0.1:3456/operations/a%20b?output=JSON");
  Request plain = request("POST", "/uri/x/?t=start-manifest&ophandle=abc");
  EXPECT_EQ(table_.redirect_to(plain).header("Location"), "http://127.0.0.1:3456/operations/abc");
}

}  // namespace
}  // namespace merva::web
