/*
 * Checks the hash tree in two forms: a complete one built from all leaves, and an incomplete one
 * that a reader fills with hashes as it proves them. Nodes sit in one array with the root at 0 and
 * the children of node i at 2i+1 and 2i+2, and the leaf row is padded to a power of two. Most
 * incomplete-tree tests set the root first, then pass a leaf with its chain of siblings, and
 * compare slots to show that a refused batch changes nothing.
 */
#include "node/core/hashtree.hpp"

#include <gtest/gtest.h>

#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"
#include "tests/support/peak_allocation.hpp"

namespace merva {
namespace {

// The same number gives the same hash in any test, and different numbers give different ones, so
// expected slots can be recomputed instead of stored.
Bytes leaf(int j) { return util::sha256(to_bytes("leaf " + std::to_string(j))); }

std::vector<Bytes> leaves(int count) {
  std::vector<Bytes> out;
  for (int j = 0; j < count; ++j) out.push_back(leaf(j));
  return out;
}

// Copies all slots, empty ones included, so a test can compare the whole tree before and after a
// refused call.
std::vector<std::optional<Bytes>> slots(const IncompleteHashTree& t) {
  std::vector<std::optional<Bytes>> out;
  for (std::uint64_t i = 0; i < t.size(); ++i) out.push_back(t[i]);
  return out;
}

// Runs `f`, expects exception E, returns its message.
template <class E, class F>
std::string error_of(F f) {
  // Catches E and types derived from it; an exception of another type passes through and fails the
  // test.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return "";
}

TEST(HashTreeMath, PowersDepthsAndKnownHashes) {
  const std::pair<std::uint64_t, std::uint64_t> pow2[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4},
                                                          {5, 8}, {8, 8}, {9, 16}};
  // Zero rounds up to 1, so a tree with no leaves still has one slot, its root.
  for (auto [x, want] : pow2) EXPECT_EQ(roundup_pow2(x), want) << x;
  const std::pair<std::uint64_t, unsigned> depths[] = {{0, 0}, {1, 1}, {2, 1},  {3, 2},
                                                       {6, 2}, {7, 3}, {14, 3}, {15, 4}};
  // Depth is the whole part of log2(i + 1): slot 6 gives log2(7), so 2, and slot 7 gives log2(8),
  // so 3.
  for (auto [i, want] : depths) EXPECT_EQ(depth_of(i), want) << i;
  // Independent SHA-256d computations of the two tags' framing.
  EXPECT_EQ(to_hex(empty_leaf_hash(0)),
            "e0024730188e2de564a697cc2987407b24ae7eb6b880190c1a0337a5740e527a");
  EXPECT_EQ(to_hex(pair_hash(Bytes(32, 0), Bytes(32, 1))),
            "6f306e3df9d2676a858a1b3dd8f00f5cea15e33c273598f0f370c169d4d2d81c");
}

TEST(HashTree, ShapeAndLeafPlacement) {
  const std::pair<int, std::uint64_t> shapes[] = {{0, 1}, {1, 1}, {2, 3}, {3, 7}, {4, 7}, {5, 15}};
  // The size is twice the padded leaf count minus one: 5 leaves pad to 8, which gives 15 slots.
  for (auto [count, want] : shapes) EXPECT_EQ(HashTree(leaves(count)).size(), want) << count;
  HashTree five(leaves(5));
  EXPECT_EQ(five.get_leaf_index(0), 7u);
  EXPECT_EQ(five.get_leaf(4), leaf(4));
  // With 8 padded leaves the leaf row starts at slot 7, so leaf 4 is in slot 11 and the first
  // padding leaf in slot 12. Padding is hashed with its own leaf number, here 5.
  EXPECT_EQ(five[11], leaf(4));
  EXPECT_EQ(five[12], empty_leaf_hash(5));
  EXPECT_EQ(HashTree(leaves(3))[6], empty_leaf_hash(3));
}

TEST(HashTree, RootsOfSmallTrees) {
  EXPECT_EQ(HashTree({})[0], empty_leaf_hash(0));
  EXPECT_EQ(HashTree({leaf(0)})[0], leaf(0));  // not hashed again
  EXPECT_EQ(HashTree(leaves(2))[0], pair_hash(leaf(0), leaf(1)));
  EXPECT_EQ(HashTree(leaves(3))[0],
            pair_hash(pair_hash(leaf(0), leaf(1)), pair_hash(leaf(2), empty_leaf_hash(3))));
}

TEST(HashTree, NeededHashesAndIndexErrors) {
  HashTree four(leaves(4));
  // Leaf 0 is slot 3. Its sibling is 4, and its parent 1 has the sibling 2; the root is not
  // listed. Passing true adds the leaf's own slot.
  EXPECT_EQ(four.needed_hashes(0), (std::set<std::uint64_t>{4, 2}));
  EXPECT_EQ(four.needed_hashes(0, true), (std::set<std::uint64_t>{3, 4, 2}));
  EXPECT_EQ(four.needed_hashes(3), (std::set<std::uint64_t>{5, 1}));
  // needed_for takes a slot, not a leaf number, and lists the siblings from the bottom up.
  EXPECT_EQ(four.needed_for(5), (std::vector<std::uint64_t>{6, 1}));
  EXPECT_TRUE(HashTree({leaf(0)}).needed_hashes(0).empty());
  // Leaf 4 would be slot 3 + 4 = 7, so the message reports the slot and not the leaf number that
  // was passed.
  EXPECT_EQ(error_of<std::out_of_range>([&] { four.needed_hashes(4); }),
            "index out of range: 0 >= 7 < 7");
  EXPECT_EQ(error_of<std::out_of_range>([&] { four.needed_for(9); }),
            "index out of range: 0 >= 9 < 7");
  EXPECT_EQ(error_of<std::out_of_range>([&] { four.parent(0); }), "index out of range: 0");
  // Slot 3 is a leaf; its left child would be slot 7, just past the end.
  EXPECT_EQ(error_of<std::out_of_range>([&] { four.lchild(3); }), "index out of range: 3");
  EXPECT_THROW(four.sibling(0), std::out_of_range);
  EXPECT_THROW(four[7], std::out_of_range);
  EXPECT_THROW(four.get_leaf(4), std::out_of_range);
  EXPECT_EQ(four.parent(6), 2u);
  EXPECT_EQ(four.sibling(5), 6u);
  EXPECT_EQ(four.rchild(1), 4u);
}

TEST(HashTree, DepthFirstAndDump) {
  HashTree four(leaves(4));
  using P = std::pair<std::uint64_t, unsigned>;
  // Pairs of slot and depth, a parent before its children and the left subtree before the right.
  EXPECT_EQ(four.depth_first(),
            (std::vector<P>{{0, 0}, {1, 1}, {3, 2}, {4, 2}, {2, 1}, {5, 2}, {6, 2}}));
  // Depth is counted from the starting slot, so slot 2 is reported at 0.
  EXPECT_EQ(four.depth_first(2), (std::vector<P>{{2, 0}, {5, 1}, {6, 1}}));
  const std::string b32 = to_text(util::b2a(four[0]));
  const std::string dump = four.dump();
  // The 5 is the length of the `  0: ` prefix and the 1 is the newline. Each level down adds two
  // spaces, which gives slot 3 its six.
  EXPECT_EQ(dump.substr(0, 5 + b32.size() + 1), "  0: " + b32 + "\n");
  EXPECT_NE(dump.find("\n      3: " + to_text(util::b2a(leaf(0))) + "\n"), std::string::npos);
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 7);

  IncompleteHashTree empty(2);
  EXPECT_EQ(empty.dump(), "  0: (empty)\n    1: (empty)\n    2: (empty)\n");
}

// A reader's tree of 8 leaves whose trusted root is already set.
class IncompleteTree : public ::testing::Test {
 protected:
  // `full` is declared before `tree` and supplies the root, so it is complete when the body runs.
  IncompleteTree() : full(leaves(8)), tree(8) { tree.set_hashes({{0, full[0]}}); }
  // The hashes that prove leaf 0: its sibling and the siblings of its ancestors.
  std::map<std::uint64_t, Bytes> chain0() const {
    // With 8 leaves, leaf 0 is slot 7. The path up is 7, 3, 1, 0, and the siblings beside it are
    // 8, 4 and 2.
    return {{8, full[8]}, {4, full[4]}, {2, full[2]}};
  }
  HashTree full;
  IncompleteHashTree tree;
};

TEST_F(IncompleteTree, ChainToTheRootValidatesALeaf) {
  EXPECT_EQ(tree.needed_hashes(0), (std::set<std::uint64_t>{8, 4, 2}));
  tree.set_hashes(chain0(), {{0, leaf(0)}});
  // Slots 3 and 1 were not passed in; they were computed on the way to the root and kept once the
  // root matched.
  for (std::uint64_t i : {0, 1, 2, 3, 4, 7, 8}) EXPECT_EQ(tree[i], full[i]) << i;
  EXPECT_FALSE(tree[5].has_value());
  EXPECT_TRUE(tree.needed_hashes(0).empty());
  EXPECT_TRUE(tree.needed_hashes(1).empty());
  // Leaf 2 is slot 9. Its parent 4 is already proven, so the sibling 10 is enough.
  EXPECT_EQ(tree.needed_hashes(2), (std::set<std::uint64_t>{10}));
  tree.set_hashes({}, {{1, leaf(1)}});  // already held: accepted, nothing new
}

TEST_F(IncompleteTree, BadHashesLeaveTheTreeAsItWas) {
  const auto before = slots(tree);
  // Spoils one level of the chain at a time, so a wrong hash is noticed wherever it enters.
  for (std::uint64_t wrong : {8, 4, 2}) {
    auto hashes = chain0();
    hashes[wrong] = leaf(99);
    EXPECT_THROW(tree.set_hashes(hashes, {{0, leaf(0)}}), BadHashError) << wrong;
    EXPECT_EQ(slots(tree), before) << wrong;
  }
  // A wrong leaf fits with its siblings on the way up, since the parents are computed from it; the
  // conflict shows at the stored root.
  EXPECT_EQ(error_of<BadHashError>([&] {
              tree.set_hashes(chain0(), {{0, leaf(5)}});
            }),
            "h([1]+[2]) != h[0]");
}

TEST_F(IncompleteTree, MissingSiblingIsNotEnoughHashes) {
  // Slots 7 and 8 give slot 3, but without slot 4 the climb stops there, and slot 3 is the one
  // named.
  EXPECT_EQ(error_of<NotEnoughHashesError>([&] {
              tree.set_hashes({{8, full[8]}}, {{0, leaf(0)}});
            }),
            "unable to validate [3]");
  // The computed slot 3 is dropped along with the two hashes passed in.
  for (std::uint64_t i : {7, 8, 3}) EXPECT_FALSE(tree[i].has_value()) << i;
}

TEST_F(IncompleteTree, BatchIsAllOrNothing) {
  // Leaf 0 is proven, leaf 7 is not (its sibling 13 is missing): nothing is kept.
  const auto before = slots(tree);
  EXPECT_EQ(error_of<NotEnoughHashesError>([&] {
              tree.set_hashes(chain0(), {{0, leaf(0)}, {7, leaf(7)}});
            }),
            "unable to validate [14]");
  EXPECT_EQ(slots(tree), before);
  // An index past the end refuses the whole call before any slot changes.
  EXPECT_THROW(tree.set_hashes({{8, full[8]}, {15, full[8]}}, {{0, leaf(0)}}), std::out_of_range);
  // Leaf 8 maps to slot 15, the first one past the end, so a leaf number is refused like a slot
  // index.
  EXPECT_THROW(tree.set_hashes(chain0(), {{0, leaf(0)}, {8, leaf(8)}}), std::out_of_range);
  EXPECT_EQ(slots(tree), before);
}

TEST_F(IncompleteTree, DuplicateAndConflictingArguments) {
  auto hashes = chain0();
  hashes[7] = leaf(0);
  tree.set_hashes(hashes, {{0, leaf(0)}});  // the same hash twice
  EXPECT_EQ(tree[7], leaf(0));

  // This tree has no root, so the conflict is found by comparing the two arguments with each
  // other.
  IncompleteHashTree fresh(8);
  EXPECT_EQ(error_of<BadHashError>([&] {
              fresh.set_hashes({{7, leaf(1)}}, {{0, leaf(0)}});
            }),
            "got conflicting hashes in my arguments: leaves[0] != hashes[7]");
}

TEST_F(IncompleteTree, ExistingHashMismatchNamesTheSlot) {
  tree.set_hashes(chain0(), {{0, leaf(0)}});
  const std::string message = error_of<BadHashError>([&] { tree.set_hashes({}, {{0, leaf(1)}}); });
  EXPECT_EQ(message, "new hash '" + to_text(util::b2a(leaf(1))) +
                         "' does not match existing hash '" + to_text(util::b2a(leaf(0))) +
                         "' at '[7 of 15] (leaf [0] of 8)'");
  // Slot 0 is not a leaf, so the message leaves out the part about the leaf number.
  EXPECT_NE(error_of<BadHashError>([&] {
              tree.set_hashes({{0, leaf(3)}});
            }).find("at '[0 of 15]'"),
            std::string::npos);
}

TEST(IncompleteHashTreeTrust, TrustComesOnlyFromTheRootSetFirst) {
  // Without a root, a consistent forged chain fills the root with its own value,
  // which then disagrees with the real root: readers set the root first.
  HashTree real(leaves(4));
  // Shares leaves 0 and 1 with the real tree, so slot 4 is the same in both and slot 2 is what
  // leads to a different root.
  HashTree forged({leaf(0), leaf(1), leaf(9), leaf(9)});
  IncompleteHashTree open(4);
  open.set_hashes({{4, forged[4]}, {2, forged[2]}}, {{0, leaf(0)}});
  EXPECT_EQ(open[0], forged[0]);
  EXPECT_THROW(open.set_hashes({{0, real[0]}}), BadHashError);

  IncompleteHashTree rooted(4);
  rooted.set_hashes({{0, real[0]}});
  EXPECT_THROW(rooted.set_hashes({{4, forged[4]}, {2, forged[2]}}, {{0, leaf(0)}}), BadHashError);
  // The same tree accepts the real chain after refusing the forged one, so the refusal left
  // nothing behind.
  rooted.set_hashes({{4, real[4]}, {2, real[2]}}, {{0, leaf(0)}});
  EXPECT_EQ(rooted[3], leaf(0));
}

TEST(IncompleteHashTreeTrust, OneLeafTreeIsItsRoot) {
  IncompleteHashTree one(1);
  EXPECT_EQ(one.size(), 1u);
  // The single leaf is slot 0 itself; with no siblings, the leaf's own hash is all that is needed.
  EXPECT_EQ(one.needed_hashes(0, true), (std::set<std::uint64_t>{0}));
  one.set_hashes({{0, leaf(0)}});
  EXPECT_THROW(one.set_hashes({}, {{0, leaf(1)}}), BadHashError);
  one.set_hashes({}, {{0, leaf(0)}});
  EXPECT_TRUE(one.needed_hashes(0, true).empty());
}

// The leaf count comes from shares and servers: a tree of a huge count
// costs what was proved into it, not slots for every leaf it claims.
TEST(IncompleteHashTreeSize, AHugeLeafCountCostsOnlyTheFilledSlots) {
  // Created before the tree, so the measurement includes the tree's construction.
  merva::testing::PeakAllocation peak;
  IncompleteHashTree huge(std::uint64_t(1) << 40);
  EXPECT_EQ(huge.size(), (std::uint64_t(1) << 41) - 1);
  std::set<std::uint64_t> needed = huge.needed_hashes(12345, true);
  // The leaf is 40 levels below the root: 40 siblings along the path plus the leaf itself make 41.
  EXPECT_EQ(needed.size(), 41u);
  EXPECT_FALSE(huge.get_leaf(12345).has_value());
  huge.set_hashes({{0, leaf(1)}});
  EXPECT_EQ(huge[0], leaf(1));
  // The limit of 1 MiB is checked just where the measurement is available; the other expectations
  // hold without it.
  if (merva::testing::PeakAllocation::available()) {
    EXPECT_LT(peak.bytes(), 1u << 20);
  }
}

}  // namespace
}  // namespace merva
