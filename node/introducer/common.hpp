// Announcements: the signed JSON maps in which nodes publish their services
// through introducers, the server id they are keyed by, the tub id of a
// FURL, and the two records that describe announcements and subscribers
// for the introducer's status page.
//
// The signed form is the triple (message, signature, key) of byte strings:
// the message is the announcement map as JSON text (jsonbytes: ", " and ": ",
// keys in insertion order, everything beyond ASCII escaped); the signature is
// "v0-" and the base32 of the Ed25519 signature of those bytes; the key is
// "v0-" and the base32 of the verifying key, which is also the node's server
// id. Receivers verify the bytes as received and only then parse them.
//
// Callers: the introducer client and server, the storage broker, the client
// node's storage announcement. Pure functions; any thread.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "node/crypto/ed25519.hpp"
#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva::rpc {
class RemoteReference;
}

namespace merva::introducer {

// An announcement without a usable signature or key.
class UnknownKeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The unit on the wire.
struct SignedAnnouncement {
  Bytes message;
  Bytes signature;  // "v0-" + 103 base32 characters
  Bytes key;        // "v0-" + 52 base32 characters: the server id

  // The triple as it travels: a tuple of three byte strings.
  Value to_value() const;
  // std::invalid_argument unless `value` is a list or tuple of three byte strings.
  static SignedAnnouncement from_value(const Value& value);
  friend bool operator==(const SignedAnnouncement&, const SignedAnnouncement&) = default;
};

// The message bytes of an announcement map.
Bytes announcement_message(const Value& announcement);

// Signs the announcement map with the node's key.
SignedAnnouncement sign_to_rpc(const Value& announcement,
                               const crypto::ed25519::PrivateKey& signing_key);

// Verifies a signed triple and returns (announcement map, server id). Throws
// UnknownKeyError for an unsigned triple or a key or signature that is not of
// the "v0-" form, crypto::BadSignature for a signature that does not match,
// and the decoding errors of base32, the key reader and the JSON reader.
std::pair<Value, Bytes> unsign_from_rpc(const SignedAnnouncement& signed_announcement);
std::pair<Value, Bytes> unsign_from_rpc(const Value& signed_announcement);

// The tub id of a FURL: the word characters between "pb://" and "@",
// lower-cased, as ASCII bytes. std::invalid_argument for any other text.
Bytes get_tubid_string(std::string_view furl);
// Of the announcement's "anonymous-storage-FURL", or of its "FURL" when that
// is absent or empty; std::invalid_argument when neither is a FURL.
Bytes get_tubid_string_from_ann(const Value& announcement);

// A text field of an announcement map, or "" when absent or not text.
std::string ann_text(const Value& announcement, std::string_view key);

// The information a subscriber sends with each subscription (byte-string keys).
Value subscriber_information(const std::string& nickname, const std::string& my_version,
                             const std::string& oldest_supported);

// One stored announcement, for the introducer's status page.
struct AnnouncementDescriptor {
  AnnouncementDescriptor(double when, std::pair<std::string, Bytes> index,
                         std::shared_ptr<rpc::RemoteReference> canary, Value announcement);

  double when;
  std::pair<std::string, Bytes> index;  // (service name, server id)
  std::shared_ptr<rpc::RemoteReference> canary;
  Value announcement;
  std::string service_name;
  std::string version;   // "my-version", or ""
  std::string nickname;  // or ""
  Bytes serverid;
  // The hints of "anonymous-storage-FURL" (between "@" and "/"), or none.
  std::vector<std::string> connection_hints;
};

// One subscription, for the introducer's status page.
struct SubscriberDescriptor {
  std::string service_name;
  double when = 0;
  std::string nickname;  // "?" when none was given
  std::string version;   // "?" when none was given
  Value app_versions;    // an empty map when none was given
  std::string remote_address;
  std::string tubid;  // "?" when unavailable
};

}  // namespace merva::introducer
