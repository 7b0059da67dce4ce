// Merkle hash trees; see hashtree.hpp.
#include "node/core/hashtree.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>

#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"

namespace merva {

namespace {
// Lays out a complete binary Merkle tree as one range of indices and computes or proves the hashes
// in it. CompleteBinaryTreeMixin holds only the slot count and does the index arithmetic for both
// trees. HashTree fills all its slots in the constructor and has no way to change them;
// IncompleteHashTree starts empty and changes only through set_hashes. For a leaf, needed_hashes
// names the slots its proof still lacks, and set_hashes takes them, hashing pairs from the deepest
// level towards the root.
std::out_of_range index_error(std::uint64_t i) {
  return std::out_of_range("index out of range: " + std::to_string(i));
}

}  // namespace

std::uint64_t roundup_pow2(std::uint64_t x) {
  // 2^63 is the largest power of two a 64-bit value holds; std::bit_ceil is undefined when its
  // result doesn't fit.
  if (x > (std::uint64_t{1} << 63)) throw std::out_of_range("roundup_pow2: too large");
  // Five leaves give 8 leaf slots, hence 15 slots in all with leaf 0 at index 7.
  return std::bit_ceil(x == 0 ? std::uint64_t{1} : x);
}

unsigned depth_of(std::uint64_t i) {
  // i + 1 would wrap for the largest i; its level is 63 like the others above 2^63 - 1.
  if (i == UINT64_MAX) return 63;
  // Index 6 gives bit_width(7) = 3, so level 2; index 7 gives bit_width(8) = 4, so level 3.
  return static_cast<unsigned>(std::bit_width(i + 1)) - 1;
}

// Hashing the leaf number makes the filler depend on its position, so writer and reader must
// number the slots alike.
Bytes empty_leaf_hash(std::uint64_t leafnum) {
  return util::tagged_hash(util::MERKLE_EMPTY_LEAF_TAG, as_bytes_view(std::to_string(leafnum)));
}

Bytes pair_hash(BytesView left, BytesView right) {
  return util::tagged_pair_hash(util::MERKLE_INTERNAL_NODE_TAG, left, right);
}

// ---------------------------------------------------------------------------

CompleteBinaryTreeMixin::CompleteBinaryTreeMixin(std::uint64_t num_leaves)
    : leaf_slots_(roundup_pow2(num_leaves)) {}

void CompleteBinaryTreeMixin::check_index(std::uint64_t i) const {
  if (i >= size()) throw index_error(i);
}

std::uint64_t CompleteBinaryTreeMixin::parent(std::uint64_t i) const {
  if (i == 0 || i >= size()) throw index_error(i);
  // Integer division takes both children back to one parent: 5 and 6 both give 2. The root is
  // refused above because i - 1 would wrap.
  return (i - 1) / 2;
}

std::uint64_t CompleteBinaryTreeMixin::lchild(std::uint64_t i) const {
  // Children exist only above the leaf row: i < P - 1.
  if (i >= first_leaf_num()) throw index_error(i);
  // The check also rules out overflow: i is at most 2^63 - 2 here, so even 2 * i + 2 fits.
  return 2 * i + 1;
}

std::uint64_t CompleteBinaryTreeMixin::rchild(std::uint64_t i) const {
  if (i >= first_leaf_num()) throw index_error(i);
  return 2 * i + 2;
}

// The root has no sibling and fails in parent().
std::uint64_t CompleteBinaryTreeMixin::sibling(std::uint64_t i) const {
  const std::uint64_t p = parent(i);
  return lchild(p) == i ? rchild(p) : lchild(p);
}

std::vector<std::uint64_t> CompleteBinaryTreeMixin::needed_for(std::uint64_t i) const {
  if (i >= size()) {
    throw std::out_of_range("index out of range: 0 >= " + std::to_string(i) + " < " +
                            std::to_string(size()));
  }
  std::vector<std::uint64_t> out;
  // With 8 leaf slots, index 9 yields 10, then from 4 yields 3, then from 1 yields 2. The root
  // yields an empty list.
  for (; i != 0; i = (i - 1) / 2) out.push_back(sibling(i));
  return out;
}

std::vector<std::pair<std::uint64_t, unsigned>> CompleteBinaryTreeMixin::depth_first(
    std::uint64_t start) const {
  check_index(start);
  std::vector<std::pair<std::uint64_t, unsigned>> out;
  // An explicit stack replaces recursion. Seven slots come out as 0, 1, 3, 4, 2, 5, 6.
  std::vector<std::pair<std::uint64_t, unsigned>> stack{{start, 0}};
  while (!stack.empty()) {
    auto [i, depth] = stack.back();
    stack.pop_back();
    out.emplace_back(i, depth);
    if (i < first_leaf_num()) {
      stack.emplace_back(2 * i + 2, depth + 1);  // right after left
      stack.emplace_back(2 * i + 1, depth + 1);
    }
  }
  return out;
}

std::uint64_t CompleteBinaryTreeMixin::get_leaf_index(std::uint64_t leafnum) const {
  // The limit is the padded slot count, not the number of real leaves: a tree made for 5 leaves
  // accepts leaf numbers up to 7.
  if (leafnum >= leaf_slots_) throw index_error(leafnum);
  return first_leaf_num() + leafnum;
}

std::vector<std::uint64_t> CompleteBinaryTreeMixin::leaf_needs(std::uint64_t leafnum,
                                                               bool include_leaf) const {
  // A leaf number past the leaf slots fails in needed_for, with its index (kept
  // from wrapping around).
  const std::uint64_t first = first_leaf_num();
  // A wrapped sum could land on a real slot and return its siblings. UINT64_MAX is never below
  // size(), so needed_for rejects it.
  const std::uint64_t leaf = leafnum > UINT64_MAX - first ? UINT64_MAX : first + leafnum;
  auto out = needed_for(leaf);
  if (include_leaf) out.push_back(leaf);
  return out;
}

std::string CompleteBinaryTreeMixin::dump_with(
    const std::function<std::string(std::uint64_t)>& slot_text) const {
  std::string out;
  for (auto [i, depth] : depth_first()) {
    char index[24];
    std::snprintf(index, sizeof index, "%3llu", static_cast<unsigned long long>(i));
    out += std::string(2 * depth, ' ') + index + ": " + slot_text(i) + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------

HashTree::HashTree(const std::vector<Bytes>& leaves)
    : CompleteBinaryTreeMixin(leaves.size()), hashes_(size()) {
  const std::uint64_t first = first_leaf_num();
  // first is P - 1, so the inclusive bound visits all P leaf slots. With 5 leaves, indices 7 to 11
  // take them and 12 to 14 take fillers 5 to 7.
  for (std::uint64_t j = 0; j <= first; ++j) {
    hashes_[first + j] = j < leaves.size() ? leaves[j] : empty_leaf_hash(j);
  }
  // Runs downwards so that both children are ready before their parent. With a single slot first
  // is 0, the loop does nothing and the leaf is the root.
  for (std::uint64_t i = first; i-- > 0;)
    hashes_[i] = pair_hash(hashes_[2 * i + 1], hashes_[2 * i + 2]);
}

const Bytes& HashTree::operator[](std::uint64_t i) const {
  check_index(i);
  return hashes_[i];
}

const Bytes& HashTree::get_leaf(std::uint64_t leafnum) const {
  return hashes_[get_leaf_index(leafnum)];
}

std::set<std::uint64_t> HashTree::needed_hashes(std::uint64_t leafnum, bool include_leaf) const {
  auto wanted = leaf_needs(leafnum, include_leaf);
  return std::set<std::uint64_t>(wanted.begin(), wanted.end());
}

std::string HashTree::dump() const {
  return dump_with([this](std::uint64_t i) { return util::b2a_text(hashes_[i]); });
}

// ---------------------------------------------------------------------------

IncompleteHashTree::IncompleteHashTree(std::uint64_t num_leaves)
    : CompleteBinaryTreeMixin(num_leaves) {}

// Does no range check, so callers validate the index first. The static empty value lets a missing
// slot be returned by reference.
const std::optional<Bytes>& IncompleteHashTree::slot(std::uint64_t i) const {
  static const std::optional<Bytes> empty;
  auto it = filled_.find(i);
  return it == filled_.end() ? empty : it->second;
}

const std::optional<Bytes>& IncompleteHashTree::operator[](std::uint64_t i) const {
  check_index(i);
  return slot(i);
}

const std::optional<Bytes>& IncompleteHashTree::get_leaf(std::uint64_t leafnum) const {
  return slot(get_leaf_index(leafnum));
}

std::set<std::uint64_t> IncompleteHashTree::needed_hashes(std::uint64_t leafnum,
                                                          bool include_leaf) const {
  std::set<std::uint64_t> out;
  for (std::uint64_t i : leaf_needs(leafnum, include_leaf)) {
    if (!slot(i)) out.insert(i);
  }
  return out;
}

std::string IncompleteHashTree::dump() const {
  return dump_with([this](std::uint64_t i) {
    return slot(i) ? util::b2a_text(*slot(i)) : std::string("(empty)");
  });
}

// Used in error texts: index 9 of 15 slots reads "[9 of 15] (leaf [2] of 8)".
std::string IncompleteHashTree::slot_name(std::uint64_t i) const {
  std::string name = "[" + std::to_string(i) + " of " + std::to_string(size()) + "]";
  if (i >= first_leaf_num()) {
    name += " (leaf [" + std::to_string(i - first_leaf_num()) + "] of " +
            std::to_string(first_leaf_num() + 1) + ")";
  }
  return name;
}

void IncompleteHashTree::set_hashes(const std::map<std::uint64_t, Bytes>& hashes,
                                    const std::map<std::uint64_t, Bytes>& leaves) {
  // 1-2: check every index and merge the leaves before any slot changes.
  for (const auto& [i, hash] : hashes) {
    if (i >= size()) throw index_error(i);
  }
  // Points into the caller's maps, which outlive the call, so a hash is copied only when it is
  // stored.
  std::map<std::uint64_t, const Bytes*> merged;
  for (const auto& [i, hash] : hashes) merged[i] = &hash;
  for (const auto& [leafnum, hash] : leaves) {
    // Compared before the addition below, which could otherwise wrap to a valid index.
    if (leafnum > first_leaf_num()) throw index_error(leafnum);
    const std::uint64_t i = first_leaf_num() + leafnum;
    // emplace keeps an entry that came from `hashes`. The same slot given twice is accepted if
    // both hashes agree.
    auto [it, inserted] = merged.emplace(i, &hash);
    if (!inserted && *it->second != hash) {
      throw BadHashError("got conflicting hashes in my arguments: leaves[" +
                         std::to_string(leafnum) + "] != hashes[" + std::to_string(i) + "]");
    }
  }

  // 3-4: store what is new and prove it pair by pair up the tree; on failure,
  // empty every slot this call filled.
  std::vector<std::uint64_t> added;
  try {
    std::map<unsigned, std::set<std::uint64_t>> to_check;  // level -> indices
    for (const auto& [i, hash] : merged) {
      if (const auto& existing = slot(i)) {
        if (*existing != *hash) {
          throw BadHashError("new hash '" + util::b2a_text(*hash) +
                             "' does not match existing hash '" + util::b2a_text(*existing) +
                             "' at '" + slot_name(i) + "'");
        }
        // An equal hash already held is neither queued nor listed in `added`: it needs no sibling
        // again, and a rollback must not remove it.
        continue;
      }
      filled_[i] = *hash;
      added.push_back(i);
      to_check[depth_of(i)].insert(i);
    }
    // Deepest level first, because computed parents join the queue of the level above. Level 0 is
    // left out: the root has no sibling, so a root given alone is stored unchecked.
    for (unsigned level = depth_of(size() - 1); level >= 1; --level) {
      auto& pending = to_check[level];
      while (!pending.empty()) {
        const std::uint64_t i = *pending.begin();
        const std::uint64_t s = sibling(i);
        if (!slot(s)) {
          throw NotEnoughHashesError("unable to validate [" + std::to_string(i) + "]");
        }
        // pair_hash depends on order, and the left child has the smaller index.
        const std::uint64_t left = std::min(i, s);
        const std::uint64_t right = std::max(i, s);
        const std::uint64_t p = parent(i);
        Bytes computed = pair_hash(*slot(left), *slot(right));
        // A known parent ends this chain: it was held before the call, or it came in this batch
        // and is queued at its own level.
        if (const auto& known = slot(p)) {
          if (*known != computed) {
            throw BadHashError("h([" + std::to_string(left) + "]+[" + std::to_string(right) +
                               "]) != h[" + std::to_string(p) + "]");
          }
        } else {
          // Leaf 2 of 8 climbs this way: 9 and 10 fill 4, 3 and 4 fill 1, and 1 and 2 are compared
          // with a root already held.
          filled_[p] = std::move(computed);
          added.push_back(p);
          to_check[level - 1].insert(p);
        }
        pending.erase(i);
        // The sibling is covered by the same pair hash; erasing it does nothing if it wasn't
        // queued.
        pending.erase(s);
      }
    }
  } catch (...) {
    // Includes the computed parents, not just the given hashes.
    for (std::uint64_t i : added) filled_.erase(i);
    throw;
  }
}

}  // namespace merva
