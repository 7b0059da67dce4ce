/*
 * Gives UnknownNode pairs of write and read caps it cannot interpret, and checks which slot each
 * ends up in, with which prefix, or which error is kept instead. The constructor makes that
 * decision once, from the two caps and the deep-immutable flag, and the getters then report the
 * result. The parameterised cases cover the decision itself. The plain tests use nodes built the
 * same way to check the remaining answers, equality, and the helper that strips prefixes from read
 * caps.
 */
#include "node/core/unknown.hpp"

#include <gtest/gtest.h>

#include <string>

#include "node/util/base32.hpp"

namespace merva {
namespace {

// Cap strings of no recognised kind that begin with neither prefix.
const std::string X = "x-future:stuff";
// Differs from X so that a cap landing in the wrong slot fails the comparison.
const std::string Y = "y-future:other";

std::optional<Bytes> cap(std::string_view text) { return to_bytes(text); }
const std::optional<Bytes> NONE;

// One constructor call and its outcome: rw, ro and deep_immutable go in, and want_rw and want_ro
// are the slots expected afterwards. Where an error is expected, both wanted slots are NONE, as a
// node with an error keeps neither cap.
struct SlotCase {
  std::string label;
  std::optional<Bytes> rw, ro;
  bool deep_immutable;
  std::optional<Bytes> want_rw, want_ro;
  std::string_view error_type;  // "" for no error
  std::string error_message;
  bool flag = false;  // MustNotBeUnknownRWError's third argument
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of a dump of
// the struct's bytes.
void PrintTo(const SlotCase& c, std::ostream* out) { *out << c.label; }

class Slots : public ::testing::TestWithParam<SlotCase> {};

// The constructor does not throw on a bad pair. It stores the error, and raise_error throws it
// later, so a node can be built first and judged afterwards.
TEST_P(Slots, NormaliseCapsOrHoldTheError) {
  const SlotCase& c = GetParam();
  UnknownNode node(c.rw, c.ro, c.deep_immutable, "kid");
  EXPECT_EQ(node.rw_uri(), c.want_rw);
  EXPECT_EQ(node.ro_uri(), c.want_ro);
  if (c.error_type.empty()) {
    EXPECT_FALSE(node.error());
    EXPECT_NO_THROW(node.raise_error());
    return;
  }
  // ASSERT stops the test here, since the lines below dereference the error.
  ASSERT_TRUE(node.error());
  EXPECT_EQ(node.error()->type_name(), c.error_type);
  EXPECT_EQ(node.error()->arg_text(0), c.error_message);
  // Constraint errors carry the child name; a malformed cap's error does not.
  if (c.error_type != "BadURIError") {
    EXPECT_EQ(node.error()->arg_text(1), "kid");
  }
  EXPECT_EQ(node.error()->arg_flag(2), c.flag);
  // EXPECT_THROW also accepts derived types, so this holds for each error type in the table,
  // BadURIError included.
  EXPECT_THROW(node.raise_error(), CapConstraintError);
  EXPECT_FALSE(node.is_allowed_in_immutable_directory());
  EXPECT_FALSE(node.is_alleged_immutable());
}

// A well-formed write cap: 16 bytes become 26 base32 characters and 32 bytes become 52. Its fields
// have to be valid so that the refusal comes from the context it is used in and not from bad
// syntax.
const Bytes SSK_WRITECAP = to_bytes("URI:SSK:" + to_text(util::b2a(Bytes(16, 7))) + ":" +
                                    to_text(util::b2a(Bytes(32, 9))));

// Outside an immutable directory a plain read cap gains "ro.", so (X, Y) becomes (X, ro.Y). Inside
// one it gains "imm.", and an existing "ro." is replaced, so ro.X becomes imm.X. A lone write cap
// that already has a prefix is treated as a read cap, except that "ro." is too weak a promise
// inside. The error for a write cap inside depends on whether a read cap came with it.
INSTANTIATE_TEST_SUITE_P(
    UnknownNode, Slots,
    ::testing::Values(
        SlotCase{"no caps", NONE, NONE, false, NONE, NONE, "", ""},
        SlotCase{"empty strings are absent", cap(""), cap(""), true, NONE, NONE, "", ""},
        SlotCase{"rw alone outside", cap(X), NONE, false, NONE, NONE, "MustNotBeUnknownRWError",
                 "cannot attach unknown rw cap as child", false},
        SlotCase{"ro.-prefixed rw alone moves to the read slot", cap("ro." + X), NONE, false, NONE,
                 cap("ro." + X), "", ""},
        SlotCase{"imm.-prefixed rw alone outside", cap("imm." + X), NONE, false, NONE,
                 cap("imm." + X), "", ""},
        SlotCase{"imm.-prefixed rw alone inside", cap("imm." + X), NONE, true, NONE,
                 cap("imm." + X), "", ""},
        SlotCase{"rw alone inside", cap(X), NONE, true, NONE, NONE, "MustNotBeUnknownRWError",
                 "cannot attach unknown rw cap as immutable child", true},
        SlotCase{"ro.-prefixed rw alone inside", cap("ro." + X), NONE, true, NONE, NONE,
                 "MustNotBeUnknownRWError", "cannot attach unknown rw cap as immutable child",
                 true},
        SlotCase{"rw and ro inside", cap(X), cap(Y), true, NONE, NONE, "MustBeDeepImmutableError",
                 "cannot attach unknown rw cap as immutable child"},
        SlotCase{"rw with an imm. ro outside", cap(X), cap("imm." + Y), false, NONE, NONE,
                 "MustBeDeepImmutableError",
                 "cannot accept a child entry that specifies both rw_uri, and ro_uri with an imm. "
                 "prefix"},
        SlotCase{"rw and plain ro outside", cap(X), cap(Y), false, cap(X), cap("ro." + Y), "", ""},
        SlotCase{"rw and ro.-prefixed ro outside", cap(X), cap("ro." + Y), false, cap(X),
                 cap("ro." + Y), "", ""},
        SlotCase{"ro alone inside", NONE, cap(X), true, NONE, cap("imm." + X), "", ""},
        SlotCase{"ro.-prefixed ro inside", NONE, cap("ro." + X), true, NONE, cap("imm." + X), "",
                 ""},
        SlotCase{"imm.-prefixed ro inside", NONE, cap("imm." + X), true, NONE, cap("imm." + X), "",
                 ""},
        SlotCase{"ro alone outside", NONE, cap(X), false, NONE, cap("ro." + X), "", ""},
        SlotCase{"imm.-prefixed ro outside", NONE, cap("imm." + X), false, NONE, cap("imm." + X),
                 "", ""},
        SlotCase{"a read cap naming a write cap inside", NONE, SSK_WRITECAP, true, NONE, NONE,
                 "MustBeDeepImmutableError", "URI:SSK file writecap used in an immutable context"},
        SlotCase{"a read cap naming a write cap behind ro.", NONE,
                 concat({as_bytes_view("ro."), SSK_WRITECAP}), false, NONE, NONE,
                 "MustBeReadonlyError", "URI:SSK file writecap used in a read-only context"},
        SlotCase{"a malformed known kind", NONE, cap("URI:CHK:zz"), false, NONE, NONE,
                 "BadURIError", "'URI:CHK:zz' doesn't look like a CHKFileURI cap"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "no caps"
      // becomes "no_caps". Two labels that differ only in punctuation would collide.
      std::string name;
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // can hold.
      for (char c : info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(UnknownNode, AnswersNoneAndRefusesKindQuestions) {
  UnknownNode node(cap(X), cap(Y));
  EXPECT_TRUE(node.is_unknown());
  // With both slots filled, get_uri prefers the write cap.
  EXPECT_EQ(node.get_uri(), cap(X));
  EXPECT_EQ(node.get_write_uri(), cap(X));
  EXPECT_EQ(node.get_readonly_uri(), cap("ro." + Y));
  ASSERT_TRUE(node.get_cap());
  EXPECT_EQ(node.get_cap()->to_string(), to_bytes(X));
  // The cap is wrapped as a ParsedURI but does not offer IURI, so code that needs to ask about its
  // kind has to test for that interface first.
  EXPECT_TRUE(provides<ParsedURI>(node.get_cap()));
  EXPECT_FALSE(provides<IURI>(node.get_cap()));
  EXPECT_EQ(node.get_readcap()->to_string(), to_bytes("ro." + Y));
  EXPECT_FALSE(node.get_storage_index());
  EXPECT_FALSE(node.get_verify_cap());
  EXPECT_FALSE(node.get_repair_cap());
  EXPECT_FALSE(node.get_size());
  EXPECT_FALSE(node.is_allowed_in_immutable_directory());
  EXPECT_FALSE(node.is_alleged_immutable());
  // Whether an unknown cap is mutable cannot be told, so the node throws and does not guess.
  EXPECT_THROW((void)node.is_readonly(), std::logic_error);
  EXPECT_THROW((void)node.is_mutable(), std::logic_error);

  // No event loop runs in this test, so the callbacks must fire while they are being added. The
  // flag proves that they ran, as the expectations inside them would otherwise be skipped
  // silently.
  bool fired = false;
  node.get_current_size().add_callback([&](const std::optional<std::uint64_t>& size) {
    EXPECT_FALSE(size);
    fired = true;
  });
  EXPECT_TRUE(fired);
  fired = false;
  node.check(nullptr, true, true).add_callback([&](const auto& results) {
    EXPECT_FALSE(results);
    fired = true;
  });
  EXPECT_TRUE(fired);
  fired = false;
  node.check_and_repair(nullptr).add_callback([&](const auto& results) {
    EXPECT_FALSE(results);
    fired = true;
  });
  EXPECT_TRUE(fired);
}

TEST(UnknownNode, ImmutabilityQuestions) {
  // With both slots empty there is nothing that could be mutable, so both questions get yes.
  UnknownNode empty(NONE, NONE);
  EXPECT_TRUE(empty.is_allowed_in_immutable_directory());
  EXPECT_TRUE(empty.is_alleged_immutable());
  EXPECT_FALSE(empty.get_cap());
  EXPECT_FALSE(empty.get_uri());

  UnknownNode readonly(NONE, cap(X));
  EXPECT_TRUE(readonly.is_allowed_in_immutable_directory());
  EXPECT_FALSE(readonly.is_alleged_immutable());  // "ro." is not "imm."
  // The deep-immutable flag turns X into imm.X, and that prefix is what makes the node alleged
  // immutable.
  EXPECT_TRUE(UnknownNode(NONE, cap(X), true).is_alleged_immutable());
  EXPECT_TRUE(provides<IFilesystemNode>(readonly));
  EXPECT_TRUE(provides<ICheckable>(readonly));
}

TEST(UnknownNode, EqualityBySlots) {
  // Equality compares the normalised slots: the plain Y on the left has already become ro.Y. The
  // last case shows that a stored error plays no part, because a failed node has two empty slots
  // just like an empty one.
  EXPECT_TRUE(UnknownNode(cap(X), cap(Y)) == UnknownNode(cap(X), cap("ro." + Y)));
  EXPECT_FALSE(UnknownNode(cap(X), cap(Y)) == UnknownNode(NONE, cap(Y)));
  EXPECT_TRUE(UnknownNode(NONE, NONE) == UnknownNode(cap(X), NONE, true));  // both errored
}

// The flag says whether the caller is in a deep-immutable context. "ro." is removed either way,
// but "imm." only when the flag is set, since elsewhere it says more than the context does. One
// prefix is removed at most, so ro.ro.X leaves ro.X.
TEST(UnknownNode, StripPrefixForReadCaps) {
  EXPECT_EQ(strip_prefix_for_ro(to_bytes("imm." + X), false), to_bytes("imm." + X));
  EXPECT_EQ(strip_prefix_for_ro(to_bytes("imm." + X), true), to_bytes(X));
  EXPECT_EQ(strip_prefix_for_ro(to_bytes("ro." + X), false), to_bytes(X));
  EXPECT_EQ(strip_prefix_for_ro(to_bytes("ro." + X), true), to_bytes(X));
  EXPECT_EQ(strip_prefix_for_ro(to_bytes(X), true), to_bytes(X));
  EXPECT_EQ(strip_prefix_for_ro(to_bytes("ro.ro." + X), false), to_bytes("ro." + X));
}

}  // namespace
}  // namespace merva
