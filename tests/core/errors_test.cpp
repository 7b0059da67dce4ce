/*
 * Checks how the node's exceptions carry their arguments and how they are thrown again. Arguments
 * are kept in order and read back by position as text or flag, and the texts of what() and repr()
 * are compared exactly. The last test holds an error through a pointer to its base class and
 * throws it later without losing its concrete type.
 */
#include "node/core/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace merva {
namespace {

TEST(Errors, ArgumentsAreReadByPosition) {
  MustNotBeUnknownRWError error("cannot attach unknown rw cap as immutable child", "photos", true);
  EXPECT_EQ(error.type_name(), "MustNotBeUnknownRWError");
  EXPECT_EQ(error.arg_text(0), "cannot attach unknown rw cap as immutable child");
  EXPECT_EQ(error.arg_text(1), "photos");
  EXPECT_TRUE(error.arg_flag(2));
  EXPECT_STREQ(error.what(), "cannot attach unknown rw cap as immutable child");
  // Out of range reads are empty, never a crash.
  EXPECT_EQ(error.arg_text(7), "");
  // Argument 0 is a text; reading it as a flag gives false instead of an error.
  EXPECT_FALSE(error.arg_flag(0));

  MustBeReadonlyError readonly("URI:SSK file writecap used in a read-only context", "x");
  EXPECT_EQ(readonly.args().size(), 2u);
  EXPECT_EQ(readonly.arg_text(1), "x");
}

TEST(Errors, NoSuchChildErrorTextIsItsDebuggingForm) {
  NoSuchChildError error("it's");
  EXPECT_EQ(error.arg_text(0), "it's");
  EXPECT_STREQ(error.what(), "NoSuchChildError('it\\'s')");
  EXPECT_EQ(EmptyPathnameComponentError().repr(), "EmptyPathnameComponentError()");
  EXPECT_EQ(ExistingChildError().args().size(), 0u);
  // With no arguments, what() is the bare type name, while repr() keeps the parentheses.
  EXPECT_STREQ(ExistingChildError().what(), "ExistingChildError");
  EXPECT_EQ(MustNotBeUnknownRWError("m", "n", false).repr(),
            "MustNotBeUnknownRWError('m', 'n', False)");
}

TEST(Errors, InsufficientVersionErrorShowsWhatWasNeededAndGot) {
  Value got = Value::map({{to_bytes("application-version"), "merva-nusk/1.20.0"}});
  InsufficientVersionError error("http://host/merva/protocols/helper/v1", got);
  EXPECT_EQ(error.needed(), "http://host/merva/protocols/helper/v1");
  EXPECT_EQ(error.got(), got);
  EXPECT_EQ(error.arg_text(0), "http://host/merva/protocols/helper/v1");
  EXPECT_EQ(std::string(error.what()),
            "InsufficientVersionError(need 'http://host/merva/protocols/helper/v1', got " +
                got.repr() + ")");
}

TEST(Errors, HeldErrorRaisesWithItsOwnType) {
  // Held through the base type on purpose: a plain `throw *held` would copy just the
  // CapConstraintError part, and the handler below would not match.
  std::shared_ptr<const CapConstraintError> held =
      std::make_shared<MustBeDeepImmutableError>("message", "child");
  try {
    held->raise();
    FAIL() << "raise() returned";
  } catch (const MustBeDeepImmutableError& error) {
    EXPECT_EQ(error.arg_text(1), "child");
  }
  // EXPECT_THROW also accepts derived types, so these two lines check the base classes by which
  // callers can catch.
  EXPECT_THROW(BadURIError("bad").raise(), CapConstraintError);
  EXPECT_THROW(NoSpace("full").raise(), NodeError);
}

}  // namespace
}  // namespace merva
