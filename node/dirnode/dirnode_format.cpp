/*
 * Converts a directory's children to stored bytes and back. Packing sorts the names, then for each
 * child either re-emits the entry kept from an earlier read or builds a new one, encrypting the
 * write cap when there is a write key. Unpacking walks the bytes entry by entry, decrypts write
 * caps where the owner may use them, has the node maker build each child, and keeps the raw entry
 * beside it for the next packing. Both directions must agree on field order and on the salt,
 * ciphertext and MAC layout. Name checking and metadata updates are separate steps for callers
 * that change a child.
 */
#include "node/dirnode/dirnode_format.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "node/core/errors.hpp"
#include "node/core/unknown.hpp"
#include "node/crypto/aes.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/util/log.hpp"
#include "node/util/netstring.hpp"

namespace merva::dirnode {
namespace {

// These sizes are how the reader finds the ciphertext, so they must match what `_encrypt_rw_uri`
// writes around it.
constexpr std::size_t SALT_SIZE = 16;
constexpr std::size_t MAC_SIZE = 32;
constexpr std::string_view FORMAT_FACILITY = "merva.webish";

// Drops spaces at the end only. A field of nothing but spaces becomes empty, which `none_if_empty`
// then turns into an absent cap.
Bytes strip_trailing_blanks(BytesView data) {
  std::size_t end = data.size();
  while (end > 0 && data[end - 1] == ' ') --end;
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<Bytes> none_if_empty(Bytes cap) {
  if (cap.empty()) return std::nullopt;
  return cap;
}

[[noreturn]] void fail(const ContentsOwner& owner, const std::string& problem) {
  throw DirectoryContentsError("contents of " + owner.description + ": " + problem);
}

Bytes pack_entry(const std::string& name, const ChildEntry& child,
                 std::optional<BytesView> writekey, bool deep_immutable) {
  const auto& [node, metadata] = child;
  // A child without a write cap is packed as an empty string. In a mutable directory that is still
  // encrypted, giving a 48-byte field that `_decrypt_rwcapdata` reads back as no cap.
  Bytes rw_uri = node->get_write_uri().value_or(Bytes{});
  Bytes ro_uri = strip_prefix_for_ro(node->get_readonly_uri().value_or(Bytes{}), deep_immutable);
  Bytes entry;
  util::put_netstring(entry, as_bytes_view(name));
  util::put_netstring(entry, ro_uri);
  // Without a write key the field stays empty, as `_unpack_contents` demands of an immutable
  // directory.
  util::put_netstring(entry, writekey ? _encrypt_rw_uri(*writekey, rw_uri) : Bytes{});
  util::put_netstring(entry, as_bytes_view(util::jsonbytes::dumps(Value(ValueMap(metadata)))));
  return entry;
}

ValueMap parse_metadata(BytesView field, const ContentsOwner& owner, const std::string& name) {
  Value metadata;
  try {
    metadata = util::jsonbytes::loads(field);
  } catch (const std::exception& e) {
    fail(owner, "metadata of child " + util::quote_output(name) + " is not JSON: " + e.what());
  }
  if (!metadata.is_map()) {
    fail(owner, "metadata of child " + util::quote_output(name) + " is not a JSON object");
  }
  return std::move(metadata.as_map());
}

void log_skipped(std::string text, std::string name, std::optional<std::string> message = {}) {
  util::LogFields fields;
  util::set_field(fields, "name", std::move(name));
  if (message) util::set_field(fields, "message", std::move(*message));
  util::msg(text, std::move(fields),
            util::MsgOptions{.level = util::LogLevel::UNUSUAL, .facility = FORMAT_FACILITY});
}

}  // namespace

std::string checked_child_name(std::string_view name) {
  // The checks run on the normalised text because that is the form returned for storing. Only
  // whole names "." and ".." are refused, so "..a" passes.
  std::string normalized = util::normalize(name);
  const char* problem = nullptr;
  if (normalized.empty()) {
    problem = "is empty";
  } else if (normalized == "." || normalized == "..") {
    problem = "is a relative path component";
  } else if (normalized.find('/') != std::string::npos) {
    problem = "holds a slash";
  } else if (normalized.find('\0') != std::string::npos) {
    problem = "holds a NUL character";
  }
  if (problem) {
    throw InvalidChildNameError("child name " + util::quote_output(normalized) + " " + problem);
  }
  return normalized;
}

Bytes _encrypt_rw_uri(BytesView writekey, BytesView rw_uri) {
  // The salt is a hash of the cap, so the same cap under the same write key encrypts to the same
  // bytes. No IV is passed to the cipher, so different caps need different keys, or they would
  // share a CTR keystream; the salt in the key hash provides that.
  Bytes salt = util::mutable_rwcap_salt_hash(rw_uri);
  Bytes key = util::mutable_rwcap_key_hash(salt, writekey);
  auto encryptor = crypto::aes::create_encryptor(key);
  Bytes crypttext = crypto::aes::encrypt_data(encryptor, rw_uri);
  Bytes mac = util::hmac(key, concat({salt, crypttext}));
  return concat({salt, crypttext, mac});
}

Bytes _decrypt_rwcapdata(BytesView writekey, BytesView encwrcap) {
  // Also keeps the unsigned subtraction below from wrapping. A 118-byte field has 118 - 16 - 32 =
  // 70 bytes of ciphertext starting at offset 16, while 48 bytes leave none.
  if (encwrcap.size() <= SALT_SIZE + MAC_SIZE) return {};
  BytesView salt = encwrcap.first(SALT_SIZE);
  BytesView crypttext = encwrcap.subspan(SALT_SIZE, encwrcap.size() - SALT_SIZE - MAC_SIZE);
  Bytes key = util::mutable_rwcap_key_hash(salt, writekey);
  auto decryptor = crypto::aes::create_decryptor(key);
  return crypto::aes::decrypt_data(decryptor, crypttext);
}

Bytes _pack_normalized_children(const ChildrenWithEntries& children,
                                std::optional<BytesView> writekey, bool deep_immutable) {
  // Code-point order of the names is the byte order of their UTF-8.
  std::vector<const std::string*> names;
  names.reserve(children.size());
  for (const auto& [name, item] : children) names.push_back(&name);
  std::sort(names.begin(), names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });

  Bytes packed;
  for (const std::string* name : names) {
    const ChildEntry& child = children.at(*name);
    if (!child.first)
      throw std::invalid_argument("child " + util::quote_output(*name) + " is null");
    child.first->raise_error();
    if (deep_immutable && !child.first->is_allowed_in_immutable_directory()) {
      throw MustBeDeepImmutableError(
          "child " + util::quote_output(*name) + " is not allowed in an immutable directory",
          *name);
    }
    // The child checks above run even when a kept entry is reused. A kept entry holds a write cap
    // encrypted under the key of the directory it was read from, so it only suits contents packed
    // for that same directory.
    std::optional<Bytes> entry = children.get_aux(*name);
    if (!entry) entry = pack_entry(*name, child, writekey, deep_immutable);
    util::put_netstring(packed, *entry);
  }
  return packed;
}

Bytes pack_children(const Children& childrenx, std::optional<BytesView> writekey,
                    bool deep_immutable) {
  // Filled from plain children, so there are no kept entries and each child is encoded afresh
  // under `writekey`.
  ChildrenWithEntries children;
  for (const auto& [name, child] : childrenx) children.set(util::normalize(name), child);
  return _pack_normalized_children(children, writekey, deep_immutable);
}

ChildrenWithEntries _unpack_contents(BytesView data, const ContentsOwner& owner,
                                     INodeMaker& nodemaker) {
  ChildrenWithEntries children;
  const bool read_write_caps = owner.is_mutable && !owner.is_readonly;
  if (read_write_caps && !owner.writekey) {
    throw std::invalid_argument("a writeable directory needs its write key");
  }
  std::uint64_t position = 0;
  while (position < data.size()) {
    BytesView entry;
    std::vector<BytesView> fields;
    try {
      // Takes one netstring at `position` and moves past it, so a child skipped further down does
      // not stall the loop. Empty data never enters the loop and gives no children.
      auto one = util::split_netstring(data, 1, position);
      entry = one.items[0];
      position = one.position;
      fields = util::split_netstring(entry, 4).items;
    } catch (const std::invalid_argument& e) {
      fail(owner, e.what());
    }
    if (!owner.is_mutable && !fields[2].empty()) {
      fail(owner, "the rwcapdata field of a dirnode in an immutable directory was not empty");
    }
    if (!is_valid_utf8(fields[0])) fail(owner, "a child name is not UTF-8");
    std::string name = util::normalize(to_text(fields[0]));

    // Stays empty for a read-only or immutable directory, so the child is then made from its read
    // cap alone.
    Bytes rw_uri;
    if (read_write_caps)
      rw_uri = strip_trailing_blanks(_decrypt_rwcapdata(*owner.writekey, fields[2]));
    Bytes ro_uri = strip_trailing_blanks(fields[1]);

    try {
      NodePtr child =
          nodemaker.create_from_cap(none_if_empty(std::move(rw_uri)),
                                    none_if_empty(std::move(ro_uri)), !owner.is_mutable, name);
      // A cap error held by the node surfaces here, inside the try, so that a CapConstraintError
      // skips this child and does not fail the read.
      child->raise_error();
      if (!owner.is_mutable && !child->is_allowed_in_immutable_directory()) {
        log_skipped("mutable cap for child %(name)s unpacked from an immutable directory", name);
        continue;
      }
      // Parsed after the skips above, so the metadata of a child left out is not looked at. Bad
      // metadata of a kept child throws DirectoryContentsError, which the catch below lets
      // through.
      ValueMap metadata = parse_metadata(fields[3], owner, name);
      children.set_with_aux(name, ChildEntry{std::move(child), std::move(metadata)},
                            Bytes(entry.begin(), entry.end()));
    } catch (const CapConstraintError& e) {
      log_skipped(
          "unmet constraint on cap for child %(name)s unpacked from a directory:\n"
          "%(message)s",
          name, std::string(e.what()));
    }
  }
  return children;
}

ValueMap update_metadata(std::optional<ValueMap> metadata,
                         const std::optional<ValueMap>& new_metadata, double now) {
  ValueMap result = metadata ? std::move(*metadata) : ValueMap{};
  // Copied before the replacement below, which would otherwise lose it when the new metadata has
  // no "ctime".
  std::optional<Value> old_ctime;
  if (const Value* ctime = result.find("ctime")) old_ctime = *ctime;

  if (new_metadata) {
    ValueMap replacement;
    for (const auto& [key, value] : *new_metadata) {
      if (!(key.is_text() && key.as_text() == SYSTEM_METADATA_KEY)) replacement[key] = value;
    }
    if (const Value* system = result.find(SYSTEM_METADATA_KEY)) {
      replacement[SYSTEM_METADATA_KEY] = *system;
    }
    result = std::move(replacement);
  }

  ValueMap system;
  if (const Value* old = result.find(SYSTEM_METADATA_KEY); old && old->is_map()) {
    system = old->as_map();
  }
  // With old metadata {ctime: 5}, new metadata {a: 1} and now = 9, the result is {a: 1} plus
  // linkcrtime 5 and linkmotime 9. A later change at 12 keeps linkcrtime 5 and sets linkmotime 12.
  // A system value that is not a map is replaced by a fresh one.
  if (!system.contains("linkcrtime")) system["linkcrtime"] = old_ctime ? *old_ctime : Value(now);
  system["linkmotime"] = now;
  result[SYSTEM_METADATA_KEY] = Value(std::move(system));
  return result;
}

}  // namespace merva::dirnode
