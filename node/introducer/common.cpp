// Announcement signing and verification; see common.hpp.
#include "node/introducer/common.hpp"

#include "node/crypto/error.hpp"
#include "node/util/base32.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::introducer {

using namespace merva::literals;

namespace ed = crypto::ed25519;

namespace {

// Turns announcements into signed triples of message, signature and key, and back. sign_to_rpc()
// serialises to JSON and signs those bytes; unsign_from_rpc() checks the triple's shape and
// prefixes, verifies the signature over the received bytes and parses them last. Signature and key
// both travel with this prefix, and the prefixed key doubles as the server id. The remaining
// helpers read FURLs and text fields out of announcements that may lack them.
constexpr std::string_view V0 = "v0-";

// Spelled out for ASCII so that the result does not depend on the locale, as isalnum() would.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The FURL text of a map value: text, or bytes taken as UTF-8.
std::optional<std::string> text_or_bytes(const Value* v) {
  // Accepts null so that the result of find() can be passed in directly; an absent key and a value
  // of another kind look the same to the caller.
  if (v == nullptr) return std::nullopt;
  if (v->is_text()) return v->as_text();
  if (v->is_bytes()) return to_text(v->as_bytes());
  return std::nullopt;
}

}  // namespace

Value SignedAnnouncement::to_value() const {
  // The order message, signature, key is the wire order that from_value() reads back by position.
  return Value::tuple({Value(message), Value(signature), Value(key)});
}

SignedAnnouncement SignedAnnouncement::from_value(const Value& value) {
  // The size is checked before the items are indexed, and the kind of all three before as_bytes()
  // is used on them.
  if (!(value.is_list() || value.is_tuple()) || value.items().size() != 3) {
    throw std::invalid_argument("a signed announcement is a triple of byte strings, got " +
                                std::string(value.kind_name()));
  }
  const auto& items = value.items();
  for (const auto& item : items) {
    if (!item.is_bytes()) {
      throw std::invalid_argument(
          "a signed announcement is a triple of byte strings, got an item of kind " +
          std::string(item.kind_name()));
    }
  }
  return SignedAnnouncement{items[0].as_bytes(), items[1].as_bytes(), items[2].as_bytes()};
}

Bytes announcement_message(const Value& announcement) {
  // These bytes are what gets signed. The receiver verifies the bytes it was sent and does not
  // serialise again, so differences in key order or spacing between encoders cannot break a
  // signature.
  return util::jsonbytes::dumps_bytes(announcement);
}

SignedAnnouncement sign_to_rpc(const Value& announcement, const ed::PrivateKey& signing_key) {
  SignedAnnouncement out;
  out.message = announcement_message(announcement);
  Bytes signature = ed::sign_data(signing_key, out.message);
  out.signature = to_bytes(V0);
  append(out.signature, util::b2a(signature));
  Bytes public_string =
      ed::string_from_verifying_key(ed::verifying_key_from_signing_key(signing_key));
  // "pub-v0-..." without "pub-".
  out.key.assign(public_string.begin() + 4, public_string.end());
  return out;
}

std::pair<Value, Bytes> unsign_from_rpc(const SignedAnnouncement& s) {
  if (s.signature.empty() || s.key.empty()) {
    throw UnknownKeyError("only signed announcements recognized");
  }
  // An empty field was reported above as unsigned; this separates it from a signature or key in a
  // format not known here.
  if (!starts_with(s.signature, V0)) throw UnknownKeyError("only v0- signatures recognized");
  if (!starts_with(s.key, V0)) throw UnknownKeyError("only v0- keys recognized");
  // Puts back the "pub-" that sign_to_rpc() cut off: a key "v0-abc" is parsed as "pub-v0-abc".
  ed::PublicKey key = ed::verifying_key_from_string(concat({as_bytes_view("pub-"), s.key}));
  Bytes signature = util::a2b(BytesView(s.signature).subspan(V0.size()));
  ed::verify_signature(key, signature, s.message);
  // Only now is the message trusted enough to parse.
  if (!is_valid_utf8(BytesView(s.message))) {
    throw std::invalid_argument("announcement message is not UTF-8");
  }
  Value announcement = util::jsonbytes::loads(BytesView(s.message));
  // The id returned is the key as received, with its "v0-", and not the decoded key.
  return {std::move(announcement), s.key};
}

std::pair<Value, Bytes> unsign_from_rpc(const Value& signed_announcement) {
  return unsign_from_rpc(SignedAnnouncement::from_value(signed_announcement));
}

Bytes get_tubid_string(std::string_view furl) {
  constexpr std::string_view scheme = "pb://";
  std::size_t i = scheme.size();
  if (furl.substr(0, scheme.size()) == scheme) {
    while (i < furl.size() && is_word_char(furl[i])) ++i;
    if (i > scheme.size() && i < furl.size() && furl[i] == '@') {
      Bytes out;
      for (char c : furl.substr(scheme.size(), i - scheme.size())) {
        // Lower-casing gives FURLs that differ just in the case of the tub id the same result.
        out.push_back(static_cast<std::uint8_t>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
      }
      return out;
    }
  }
  throw std::invalid_argument("not a FURL of the form pb://<tubid>@...: " +
                              std::string(furl.substr(0, 40)));
}

Bytes get_tubid_string_from_ann(const Value& announcement) {
  std::optional<std::string> furl = text_or_bytes(announcement.find("anonymous-storage-FURL"));
  // An empty "anonymous-storage-FURL" counts as absent and falls back to "FURL". An empty "FURL"
  // gets past the next test but is refused by get_tubid_string().
  if (!furl || furl->empty()) furl = text_or_bytes(announcement.find("FURL"));
  if (!furl) throw std::invalid_argument("announcement names no FURL");
  return get_tubid_string(*furl);
}

std::string ann_text(const Value& announcement, std::string_view key) {
  // Returns an empty string for a non-map, a missing key or a value that is not text, bytes
  // included, so callers cannot tell these from an empty text.
  if (!announcement.is_map()) return "";
  const Value* v = announcement.find(Value(key));
  if (v == nullptr || !v->is_text()) return "";
  return v->as_text();
}

Value subscriber_information(const std::string& nickname, const std::string& my_version,
                             const std::string& oldest_supported) {
  // The keys are byte strings here, unlike the text keys of create_announcement_dict(): this value
  // is passed as an RPC argument and does not go through JSON.
  return Value(ValueMap{{Value("version"_b), Value(0)},
                        {Value("nickname"_b), Value(nickname)},
                        {Value("app-versions"_b), Value::list()},
                        {Value("my-version"_b), Value(my_version)},
                        {Value("oldest-supported"_b), Value(oldest_supported)}});
}

AnnouncementDescriptor::AnnouncementDescriptor(double when_in,
                                               std::pair<std::string, Bytes> index_in,
                                               std::shared_ptr<rpc::RemoteReference> canary_in,
                                               Value announcement_in)
    : when(when_in),
      index(std::move(index_in)),
      canary(std::move(canary_in)),
      announcement(std::move(announcement_in)) {
  // Reads the members, since the parameters were moved from in the initialiser list.
  service_name = ann_text(announcement, "service-name");
  version = ann_text(announcement, "my-version");
  nickname = ann_text(announcement, "nickname");
  serverid = index.second;
  std::optional<std::string> furl = announcement.is_map()
                                        ? text_or_bytes(announcement.find("anonymous-storage-FURL"))
                                        : std::nullopt;
  if (furl) {
    std::size_t at = furl->find('@');
    std::size_t slash = at == std::string::npos ? at : furl->find('/', at);
    if (at != std::string::npos && slash != std::string::npos) {
      std::string hints = furl->substr(at + 1, slash - at - 1);
      std::size_t start = 0;
      while (true) {
        std::size_t comma = hints.find(',', start);
        connection_hints.push_back(hints.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
}

}  // namespace merva::introducer
