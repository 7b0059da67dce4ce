/*
 * Sorts the write and read caps given for an unrecognised child into a normalised pair or a held
 * error. The constructor makes all the decisions: it drops empty strings, moves a lone write cap
 * that carries a restricting prefix to the read side, refuses the combinations that break the
 * context, then parses and prefixes the read cap. The other methods only answer from that outcome.
 * strip_prefix_for_ro works the other way, taking a prefix off when a read cap is written into a
 * directory entry.
 */
#include "node/core/unknown.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace merva {
namespace {

bool has_alleged_prefix(BytesView uri) {
  return starts_with(uri, ALLEGED_READONLY_PREFIX) || starts_with(uri, ALLEGED_IMMUTABLE_PREFIX);
}

// Turns an empty string into an absent cap, so that the constructor need only test for presence.
std::optional<Bytes> present(std::optional<Bytes> cap) {
  if (cap && cap->empty()) return std::nullopt;
  return cap;
}

Bytes with_prefix(std::string_view prefix, BytesView rest) {
  return concat({as_bytes_view(prefix), rest});
}

// The read cap as stored: prefixed so that whoever copies it keeps its
// restriction.
Bytes normalised_read_cap(const Bytes& ro_uri, bool deep_immutable) {
  // In this context "imm.X" stays, while "ro.X" and a bare "X" both become "imm.X". The "ro." is
  // replaced, not wrapped, so prefixes don't pile up when a cap is copied repeatedly.
  if (deep_immutable) {
    if (starts_with(ro_uri, ALLEGED_IMMUTABLE_PREFIX)) return ro_uri;
    if (starts_with(ro_uri, ALLEGED_READONLY_PREFIX)) {
      return with_prefix(ALLEGED_IMMUTABLE_PREFIX,
                         BytesView(ro_uri).subspan(ALLEGED_READONLY_PREFIX.size()));
    }
    return with_prefix(ALLEGED_IMMUTABLE_PREFIX, ro_uri);
  }
  if (has_alleged_prefix(ro_uri)) return ro_uri;
  return with_prefix(ALLEGED_READONLY_PREFIX, ro_uri);
}

}  // namespace

UnknownNode::UnknownNode(std::optional<Bytes> given_rw_uri, std::optional<Bytes> given_ro_uri,
                         bool deep_immutable, std::string_view name) {
  std::optional<Bytes> rw = present(std::move(given_rw_uri));
  std::optional<Bytes> ro = present(std::move(given_ro_uri));
  std::string child_name(name);

  if (rw) {
    if (!deep_immutable) {
      if (!ro) {
        // A bare write cap with no read cap beside it is refused, as there would be nothing to
        // give out as the read cap.
        if (!has_alleged_prefix(*rw)) {
          error_ = std::make_shared<const MustNotBeUnknownRWError>(
              "cannot attach unknown rw cap as child", child_name, false);
          return;
        }
        ro = std::move(rw);  // a write cap that alleges read-only is a read cap
        // A moved-from optional still counts as set, so without this reset the last line of the
        // constructor would store a leftover write cap.
        rw.reset();
      } else if (starts_with(*ro, ALLEGED_IMMUTABLE_PREFIX)) {
        error_ = std::make_shared<const MustBeDeepImmutableError>(
            "cannot accept a child entry that specifies both rw_uri, and ro_uri with an imm. "
            "prefix",
            child_name);
        return;
      }
    } else if (!ro && starts_with(*rw, ALLEGED_IMMUTABLE_PREFIX)) {
      ro = std::move(rw);
      rw.reset();
    } else if (!ro) {
      error_ = std::make_shared<const MustNotBeUnknownRWError>(
          "cannot attach unknown rw cap as immutable child", child_name, true);
      return;
    } else {
      error_ = std::make_shared<const MustBeDeepImmutableError>(
          "cannot attach unknown rw cap as immutable child", child_name);
      return;
    }
  }

  if (ro) {
    // The parse serves only to find a constraint error; its result is otherwise dropped and the
    // string itself is kept. Returning on an error happens before either member is assigned, which
    // keeps both caps none whenever an error is held.
    auto parsed = from_string(BytesView(*ro), deep_immutable, name);
    if (auto unknown = std::dynamic_pointer_cast<const UnknownURI>(parsed)) {
      if (unknown->get_error()) {
        error_ = unknown->get_error();
        return;
      }
    }
    ro_uri_ = normalised_read_cap(*ro, deep_immutable);
  }
  // In a deep-immutable context any write cap has by now been refused or moved to the read side,
  // so there is nothing to store.
  if (!deep_immutable) rw_uri_ = std::move(rw);
}

std::shared_ptr<const ParsedURI> UnknownNode::get_cap() const {
  // Null also when an error is held, since both caps are then none.
  auto uri = get_uri();
  if (!uri) return nullptr;
  return std::make_shared<const UnknownURI>(std::move(*uri));
}

std::shared_ptr<const ParsedURI> UnknownNode::get_readcap() const {
  if (!ro_uri_) return nullptr;
  return std::make_shared<const UnknownURI>(*ro_uri_);
}

bool UnknownNode::is_readonly() const {
  throw std::logic_error(
      "an UnknownNode might be either read-only or read/write, so we shouldn't be calling "
      "is_readonly");
}

bool UnknownNode::is_mutable() const {
  throw std::logic_error(
      "an UnknownNode might be either mutable or immutable, so we shouldn't be calling "
      "is_mutable");
}

bool UnknownNode::is_allowed_in_immutable_directory() const { return !error_ && !rw_uri_; }

bool UnknownNode::is_alleged_immutable() const {
  // A node made in an ordinary context from a bare "X" holds "ro.X" and answers false; one made
  // deep-immutable holds "imm.X" and answers true.
  return !error_ && !rw_uri_ && (!ro_uri_ || starts_with(*ro_uri_, ALLEGED_IMMUTABLE_PREFIX));
}

void UnknownNode::raise_error() const {
  if (error_) error_->raise();
}

Deferred<std::optional<std::uint64_t>> UnknownNode::get_current_size() {
  return succeed(std::optional<std::uint64_t>());
}

Deferred<std::shared_ptr<const ICheckResults>> UnknownNode::check(std::shared_ptr<IMonitor>, bool,
                                                                  bool) {
  return succeed(std::shared_ptr<const ICheckResults>());
}

Deferred<std::shared_ptr<const ICheckAndRepairResults>> UnknownNode::check_and_repair(
    std::shared_ptr<IMonitor>, bool, bool) {
  return succeed(std::shared_ptr<const ICheckAndRepairResults>());
}

Bytes strip_prefix_for_ro(BytesView ro_uri, bool deep_immutable) {
  // At most one prefix is removed. Outside a deep-immutable context "imm.X" keeps its prefix, so
  // the entry still records the stronger restriction, whereas "ro.X" becomes "X" and gets its
  // "ro." back when an UnknownNode is next made from it.
  if (deep_immutable && starts_with(ro_uri, ALLEGED_IMMUTABLE_PREFIX)) {
    return Bytes(ro_uri.begin() + ALLEGED_IMMUTABLE_PREFIX.size(), ro_uri.end());
  }
  if (starts_with(ro_uri, ALLEGED_READONLY_PREFIX)) {
    return Bytes(ro_uri.begin() + ALLEGED_READONLY_PREFIX.size(), ro_uri.end());
  }
  return Bytes(ro_uri.begin(), ro_uri.end());
}

}  // namespace merva
