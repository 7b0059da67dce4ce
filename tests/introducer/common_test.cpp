// Announcements: the exact message bytes, signing, the order of the
// verification steps, tub ids of FURLs and the status-page records.
#include "node/introducer/common.hpp"

#include <gtest/gtest.h>

#include "node/crypto/error.hpp"
#include "node/util/base32.hpp"

namespace merva::introducer {
namespace {
using namespace merva::literals;
namespace ed = crypto::ed25519;

// Chosen to exercise several rules at once: a non-ASCII nickname, a tub id in mixed case, two
// connection hints and a numeric seqnum. The order of the entries matters, because the message
// test expects them in this order.
Value sample_announcement() {
  return Value(ValueMap{{Value("version"), Value(0)},
                        {Value("nickname"), Value("caf\xc3\xa9")},
                        {Value("service-name"), Value("storage")},
                        {Value("anonymous-storage-FURL"),
                         Value("pb://AbCdefgh2345@tcp:127.0.0.1:1234,tcp:example:5/swiss")},
                        {Value("seqnum"), Value(3)}});
}

// Gives the message of an exception of type E. Another exception type passes through and fails the
// test, so callers check both the type and the text.
template <class E>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // Differs from the expected messages, so a call that wrongly succeeds shows up as a mismatch.
  return "<no error>";
}

TEST(Announcement, MessageBytesAreTheNodesJsonForm) {
  EXPECT_EQ(to_text(announcement_message(sample_announcement())),
            "{\"version\": 0, \"nickname\": \"caf\\u00e9\", \"service-name\": \"storage\", "
            "\"anonymous-storage-FURL\": "
            "\"pb://AbCdefgh2345@tcp:127.0.0.1:1234,tcp:example:5/swiss\", \"seqnum\": 3}");
}

TEST(Announcement, SignedTripleVerifiesAndGivesMapAndServerId) {
  auto [private_key, public_key] = ed::create_signing_keypair();
  SignedAnnouncement signed_ann = sign_to_rpc(sample_announcement(), private_key);
  Bytes public_string = ed::string_from_verifying_key(public_key);
  EXPECT_EQ(to_text(signed_ann.key), to_text(public_string).substr(4));
  // "v0-" and unpadded base32 at 5 bits a character: a 32-byte key has 256 bits, and 256 / 5
  // rounds up to 52.
  EXPECT_EQ(signed_ann.key.size(), 3u + 52u);
  // A 64-byte signature has 512 bits, and 512 / 5 rounds up to 103 characters.
  EXPECT_EQ(signed_ann.signature.size(), 3u + 103u);
  auto [announcement, server_id] = unsign_from_rpc(signed_ann.to_value());
  EXPECT_EQ(announcement, sample_announcement());
  EXPECT_EQ(announcement.at("nickname").as_text(), "caf\xc3\xa9");
  EXPECT_EQ(server_id, signed_ann.key);
}

TEST(Announcement, AlteredMessageFailsWithBadSignatureEvenWhenItParses) {
  auto [private_key, public_key] = ed::create_signing_keypair();
  SignedAnnouncement s = sign_to_rpc(sample_announcement(), private_key);
  std::string text = to_text(s.message);
  // The replaced text is 11 characters long, as is its replacement, and the result is still valid
  // JSON. The failure must therefore come from the signature and not from the parser.
  text.replace(text.find("\"seqnum\": 3"), 11, "\"seqnum\": 9");
  s.message = to_bytes(text);
  EXPECT_THROW(unsign_from_rpc(s), crypto::BadSignature);
}

TEST(Announcement, VerificationRefusesUnsignedAndForeignForms) {
  auto [private_key, public_key] = ed::create_signing_keypair();
  const SignedAnnouncement good = sign_to_rpc(sample_announcement(), private_key);
  struct Case {
    std::string name;
    std::function<void(SignedAnnouncement&)> change;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no signature", [](auto& s) { s.signature.clear(); },
       "only signed announcements recognized"},
      {"no key", [](auto& s) { s.key.clear(); }, "only signed announcements recognized"},
      {"v1 signature", [](auto& s) { s.signature[1] = '1'; }, "only v0- signatures recognized"},
      {"pub- key",
       [](auto& s) {
         // Gives "pub-v0-...", the form string_from_verifying_key returns; a triple carries the
         // key without that prefix.
         s.key = concat({"pub-"_b, s.key});
       },
       "only v0- keys recognized"},
      // Both wrong: the signature is examined first.
      {"both",
       [](auto& s) {
         s.signature[1] = '1';
         s.key[1] = '1';
       },
       "only v0- signatures recognized"},
  };
  for (const auto& c : cases) {
    // Each change edits its argument, so every case starts from a fresh copy of the valid triple.
    SignedAnnouncement s = good;
    c.change(s);
    EXPECT_EQ(error_of<UnknownKeyError>([&] { unsign_from_rpc(s); }), c.error) << c.name;
  }
}

TEST(Announcement, MalformedTriplesAreValueErrors) {
  // Three shapes are refused: a list of two items, a list whose first item is text instead of
  // bytes, and bare bytes that are no list.
  EXPECT_THROW(unsign_from_rpc(Value::list({Value("a"_b), Value("b"_b)})), std::invalid_argument);
  EXPECT_THROW(unsign_from_rpc(Value::list({Value("a"), Value("b"_b), Value("c"_b)})),
               std::invalid_argument);
  EXPECT_THROW(unsign_from_rpc(Value("abc"_b)), std::invalid_argument);
  auto [private_key, public_key] = ed::create_signing_keypair();
  SignedAnnouncement s = sign_to_rpc(sample_announcement(), private_key);
  // Appended at the end, so the "v0-" prefix still passes and the error comes from decoding the
  // rest.
  s.signature.push_back('1');  // not base32
  EXPECT_THROW(unsign_from_rpc(s), std::invalid_argument);
}

// The second map is a copy with only seqnum and nonce changed, so any difference between the
// messages comes from those two fields.
TEST(Announcement, TwoPublicationsDifferThroughSeqnumAndNonce) {
  auto [private_key, public_key] = ed::create_signing_keypair();
  Value first = sample_announcement();
  Value second = first;
  second.as_map().insert_or_assign(Value("seqnum"), Value(4));
  second.as_map().insert_or_assign(Value("nonce"), Value("x"));
  EXPECT_NE(sign_to_rpc(first, private_key).message, sign_to_rpc(second, private_key).message);
}

TEST(TubId, ReadFromTheFurlsStart) {
  // The id is lowercased, so FURLs that differ only in its case give the same tub id.
  EXPECT_EQ(get_tubid_string("pb://AbC_9@tcp:h:1/swiss"), "abc_9"_b);
  // Connection hints may be empty, as long as the "@" is there to end the id.
  EXPECT_EQ(get_tubid_string("pb://abc@/swiss"), "abc"_b);
  // In order: empty text, nothing after the scheme, an empty id, another scheme, a "-" inside the
  // id, and no "@" to end it.
  for (std::string bad :
       {"", "pb://", "pb://@h/s", "http://abc@h/s", "pb://ab-c@h/s", "pb://abc"}) {
    EXPECT_THROW(get_tubid_string(bad), std::invalid_argument) << bad;
  }
}

TEST(TubId, FromAnnouncementPrefersTheStorageFurl) {
  Value ann(ValueMap{{Value("anonymous-storage-FURL"), Value("")},
                     {Value("FURL"), Value("pb://other@h:1/s")}});
  // An empty storage FURL counts as missing, so the lookup moves on to "FURL"; it is not reported
  // as malformed.
  EXPECT_EQ(get_tubid_string_from_ann(ann), "other"_b);
  ann.as_map().insert_or_assign(Value("anonymous-storage-FURL"), Value("pb://first@h:1/s"));
  EXPECT_EQ(get_tubid_string_from_ann(ann), "first"_b);
  // With neither key present there is no id to return, and the call throws instead of giving an
  // empty one.
  EXPECT_THROW(get_tubid_string_from_ann(Value(ValueMap{})), std::invalid_argument);
}

TEST(Descriptors, AnnouncementDescriptorReadsTheMap) {
  AnnouncementDescriptor d(5.0, {"storage", "v0-abc"_b}, nullptr, sample_announcement());
  EXPECT_EQ(d.service_name, "storage");
  EXPECT_EQ(d.nickname, "caf\xc3\xa9");
  // The sample's "version" entry is the number 0 and does not appear here; the descriptor's
  // version stays empty.
  EXPECT_EQ(d.version, "");
  EXPECT_EQ(d.serverid, "v0-abc"_b);
  // The hints are the part of the FURL between "@" and "/", split at the comma and kept in order.
  EXPECT_EQ(d.connection_hints, (std::vector<std::string>{"tcp:127.0.0.1:1234", "tcp:example:5"}));
  // An empty map must still give a descriptor: missing entries leave empty fields and do not
  // throw.
  AnnouncementDescriptor bare(5.0, {"storage", "v0-abc"_b}, nullptr, Value(ValueMap{}));
  EXPECT_TRUE(bare.connection_hints.empty());
}

}  // namespace
}  // namespace merva::introducer
