// Merkle hash trees over blocks, segments and shares.
//
// A writer builds a `HashTree` from all leaf hashes (the encoder: block hash
// trees, the ciphertext hash tree, the share hash tree). A reader fills an
// `IncompleteHashTree` with hashes from untrusted servers; `set_hashes` accepts a
// batch only when every hash in it is proven against hashes already held, so
// trust flows from the root that the reader stored first (taken from the URI
// extension block or a signed header).
//
// Both are complete binary trees in breadth-first order: index 0 is the root,
// the children of i are 2i+1 and 2i+2, and leaf j of P leaf slots (P the next
// power of two of the leaf count) is index P-1+j. Pure data, any one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "node/util/bytes.hpp"

namespace merva {

// A hash given or computed conflicts with one already known.
class BadHashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A hash cannot be validated because the sibling it pairs with is missing.
class NotEnoughHashesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Index errors are std::out_of_range, "index out of range: ...".

// Smallest power of two not below x; 1 for 0 and 1. Throws std::out_of_range above 2^63.
std::uint64_t roundup_pow2(std::uint64_t x);
// floor(log2(i + 1)): the level of index i (root 0).
unsigned depth_of(std::uint64_t i);
// Tagged hash of the decimal digits of `leafnum`: the filler of unused leaf slots.
Bytes empty_leaf_hash(std::uint64_t leafnum);
// Tagged pair hash of (left child, right child).
Bytes pair_hash(BytesView left, BytesView right);

// Index arithmetic shared by both trees.
class CompleteBinaryTreeMixin {
 public:
  // Number of slots, 2P - 1.
  std::uint64_t size() const { return 2 * leaf_slots_ - 1; }
  // Index of leaf 0, P - 1.
  std::uint64_t first_leaf_num() const { return leaf_slots_ - 1; }

  std::uint64_t parent(std::uint64_t i) const;
  std::uint64_t lchild(std::uint64_t i) const;
  std::uint64_t rchild(std::uint64_t i) const;
  std::uint64_t sibling(std::uint64_t i) const;
  // Siblings on the path from i up to the root (excluded), lowest first.
  std::vector<std::uint64_t> needed_for(std::uint64_t i) const;
  // (index, depth below start) in pre-order.
  std::vector<std::pair<std::uint64_t, unsigned>> depth_first(std::uint64_t start = 0) const;
  std::uint64_t get_leaf_index(std::uint64_t leafnum) const;

 protected:
  explicit CompleteBinaryTreeMixin(std::uint64_t num_leaves);
  // One line per slot in depth_first order; `slot_text` gives the text after ": ".
  std::string dump_with(const std::function<std::string(std::uint64_t)>& slot_text) const;
  void check_index(std::uint64_t i) const;
  // needed_for of leaf `leafnum`'s index, plus that index with include_leaf.
  std::vector<std::uint64_t> leaf_needs(std::uint64_t leafnum, bool include_leaf) const;

 private:
  std::uint64_t leaf_slots_;  // P
};

class HashTree : public CompleteBinaryTreeMixin {
 public:
  // An empty list gives one slot holding empty_leaf_hash(0); one leaf gives one
  // slot holding that leaf hash as it is.
  explicit HashTree(const std::vector<Bytes>& leaves);

  const Bytes& operator[](std::uint64_t i) const;
  const Bytes& get_leaf(std::uint64_t leafnum) const;
  // The indices a reader needs to check leaf `leafnum`; with include_leaf, its own too.
  std::set<std::uint64_t> needed_hashes(std::uint64_t leafnum, bool include_leaf = false) const;
  std::string dump() const;

 private:
  std::vector<Bytes> hashes_;
};

// Holds only the slots filled so far: the leaf count comes from shares and
// servers, so a tree costs what was proved into it, never what its size claims.
class IncompleteHashTree : public CompleteBinaryTreeMixin {
 public:
  // A tree for `num_leaves` leaves with every slot empty.
  explicit IncompleteHashTree(std::uint64_t num_leaves);

  const std::optional<Bytes>& operator[](std::uint64_t i) const;
  const std::optional<Bytes>& get_leaf(std::uint64_t leafnum) const;
  // As HashTree::needed_hashes, leaving out the slots already filled.
  std::set<std::uint64_t> needed_hashes(std::uint64_t leafnum, bool include_leaf = false) const;
  std::string dump() const;

  // Adds `hashes` (index -> hash) and `leaves` (leaf number -> hash) all or
  // nothing: throws std::out_of_range, BadHashError or NotEnoughHashesError and
  // leaves the tree as it was, or keeps every given hash and every parent computed
  // on the way up. A chain that reaches an empty root fills it, so a reader sets
  // the trusted root alone first.
  void set_hashes(const std::map<std::uint64_t, Bytes>& hashes = {},
                  const std::map<std::uint64_t, Bytes>& leaves = {});

 private:
  std::string slot_name(std::uint64_t i) const;
  const std::optional<Bytes>& slot(std::uint64_t i) const;
  // Index -> hash of the filled slots (never an empty optional).
  std::map<std::uint64_t, std::optional<Bytes>> filled_;
};

}  // namespace merva
