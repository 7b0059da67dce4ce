/*
 * Checks the assertion helpers and the interface validator: which exception each failure throws
 * and the exact text it carries. The assertion tests run a failing check inside a lambda and
 * compare the message up to the source position, which changes whenever lines move. Small local
 * types supply the cases of values with and without printing support and of objects with and
 * without the interface.
 */
#include "node/util/assertutil.hpp"

#include <gtest/gtest.h>

#include "node/util/record_provides.hpp"

namespace merva::util {
namespace {
using namespace merva::literals;

// Precondition and postcondition failures are caught too, through their base AssertionError; other
// exceptions pass through.
std::string message_of(auto&& check) {
  try {
    check();
  } catch (const AssertionError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(Assertutil, PassingChecksDoNothing) {
  EXPECT_NO_THROW(precondition(true, "unused"));
  EXPECT_NO_THROW(postcondition(1 + 1 == 2));
  EXPECT_NO_THROW(_assert(true));
}

TEST(Assertutil, FailureShowsTheValuesAndThePlace) {
  std::uint64_t size = 70000;
  std::string message = message_of(
      [&] { precondition(size <= 65536, "share too large", size, named("si", "\x01\x02"_b)); });
  // Text is quoted, numbers are plain, and a named value gets its name and "=" in front.
  EXPECT_EQ(message.substr(0, message.find(" (at ")),
            "precondition failed: 'share too large', 70000, si=b'\\x01\\x02'");
  EXPECT_NE(message.find("(at assertutil_test.cpp:"), std::string::npos) << message;
}

struct Opaque {};
struct Streamable {
  friend std::ostream& operator<<(std::ostream& os, const Streamable&) { return os << "<S>"; }
};

TEST(Assertutil, KindsOfFailureAndOfValues) {
  EXPECT_THROW(precondition(false), PreconditionError);
  EXPECT_THROW(postcondition(false), PostconditionError);
  EXPECT_THROW(_assert(false), AssertionError);
  // A type without operator<< appears as its type name, and an empty Value as None.
  std::string message = message_of([] { _assert(false, Opaque{}, Streamable{}, 1.5, Value()); });
  EXPECT_EQ(
      message.substr(0, message.find(" (at ")),
      "assertion failed: <merva::util::(anonymous namespace)::Opaque object>, <S>, 1.5, None");
}

struct IServer {
  virtual ~IServer() = default;
};
struct Server : IServer {};
struct NotAServer {
  virtual ~NotAServer() = default;
};

TEST(RecordProvides, RefusesObjectsWithoutTheInterface) {
  auto validator = provides<IServer>("IServer");
  EXPECT_EQ(validator.repr(), "<provides validator for interface 'IServer'>");
  Server server;
  EXPECT_NO_THROW(validator("server", &server));
  EXPECT_NO_THROW(validator("server", std::make_shared<Server>()));
  NotAServer other;
  try {
    validator("server", &other);
    FAIL();
  } catch (const ProvidesError& e) {
    EXPECT_STREQ(e.what(),
                 "'server' must provide 'IServer' which <merva::util::(anonymous "
                 "namespace)::NotAServer object> doesn't.");
    EXPECT_EQ(e.field(), "server");
    EXPECT_EQ(e.interface(), "IServer");
  }
  // The static type fits, but a null pointer holds no object that could provide the interface.
  EXPECT_THROW(validator("server", static_cast<const Server*>(nullptr)), ProvidesError);
}

}  // namespace
}  // namespace merva::util
