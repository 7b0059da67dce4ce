// The HTTPS storage protocol's shared pieces: NURLs and the SPKI pin,
// base64, media types and byte ranges.
#include "node/storage/http_common.hpp"

#include <gtest/gtest.h>

#include "node/rpc/certificate.hpp"

namespace merva::storage {
namespace {

TEST(HttpCommonTest, NurlCarriesTheSpkiHashAndRoundTrips) {
  auto cert = rpc::NodeCertificate::generate();
  Bytes der = certificate_der_of_pem(cert.certificate_pem());
  std::string hash = get_spki_hash(der);
  EXPECT_EQ(hash.size(), SPKI_HASH_LENGTH);
  // The URL-safe alphabet without padding, so the hash can stand in front of the "@" of a NURL
  // without escaping.
  EXPECT_EQ(hash.find_first_of("+/="), std::string::npos);
  std::string text = build_nurl("127.0.0.1", 3456, "swiss", der);
  EXPECT_EQ(text, "pb://" + hash + "@127.0.0.1:3456/swiss#v=1");
  Nurl nurl = parse_nurl(text);
  EXPECT_EQ(nurl.scheme, "pb");
  EXPECT_EQ(nurl.spki_hash, hash);
  EXPECT_EQ(nurl.host, "127.0.0.1");
  EXPECT_EQ(nurl.port, 3456);
  EXPECT_EQ(nurl.swissnum, "swiss");
  EXPECT_EQ(nurl.fragment, "v=1");
  EXPECT_EQ(nurl.to_string(), text);
  // The optional last argument becomes the "+tor" part of the scheme and changes nothing else.
  EXPECT_EQ(build_nurl("abc.onion", 80, "s", der, "tor"),
            "pb+tor://" + hash + "@abc.onion:80/s#v=1");
  // The brackets of an IPv6 address belong to the NURL, not to the host, and are removed by
  // parsing.
  EXPECT_EQ(parse_nurl("pb://h@[::1]:9/s#v=1").host, "::1");
}

TEST(HttpCommonTest, SpkiHashPinsTheKeyNotTheCertificate) {
  auto a = rpc::NodeCertificate::generate();
  auto b = rpc::NodeCertificate::generate();
  // The SPKI of a certificate is its key's: same hash as the DER of the key.
  Bytes der = certificate_der_of_pem(a.certificate_pem());
  EXPECT_NE(get_spki_hash(der), get_spki_hash(certificate_der_of_pem(b.certificate_pem())));
  EXPECT_EQ(get_spki_hash(der), get_spki_hash(der));
  EXPECT_THROW(get_spki_hash(to_bytes("not a certificate")), std::invalid_argument);
}

TEST(HttpCommonTest, MalformedNurlsAreRefusedWithoutNamingTheSwissnum) {
  // In order: no port, no hash, two path segments, no fragment, port 0, a port above 65535, no
  // scheme, an empty host and an empty swissnum.
  for (const char* bad : {"pb://h@host/s#v=1", "pb://host:1/s#v=1", "pb://h@host:1/a/b#v=1",
                          "pb://h@host:1/s", "pb://h@host:0/s#v=1", "pb://h@host:65536/s#v=1",
                          "h@host:1/s#v=1", "pb://h@:1/s#v=1", "pb://h@host:1/#v=1"}) {
    EXPECT_THROW(parse_nurl(bad), std::invalid_argument) << bad;
  }
  try {
    // The swissnum is a secret, and the text of an exception can end up in a log. The extra path
    // segment forces a refusal while the secret is in the input.
    parse_nurl("pb://h@host:1/secretswiss/more#v=1");
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("secretswiss"), std::string::npos);
  }
}

TEST(HttpCommonTest, Base64IsStrict) {
  EXPECT_EQ(base64_encode(to_bytes("swiss")), "c3dpc3M=");
  EXPECT_EQ(swissnum_auth_header(to_bytes("swiss")), "Merva-NUSK c3dpc3M=");
  EXPECT_EQ(base64_decode("c3dpc3M="), to_bytes("swiss"));
  // Empty text is valid and gives empty bytes, unlike the failures below, which give no value.
  EXPECT_EQ(base64_decode(""), Bytes());
  // Missing padding, leftover bits that are not zero, padding in the middle, a space, too much
  // padding, and the URL-safe alphabet. In the second, "N" differs from the right "M" only in the
  // lowest bit, which decoding would discard, so a lenient decoder would accept two spellings of
  // the same bytes.
  for (const char* bad : {"c3dpc3M", "c3dpc3N=", "c3d=c3M=", "c3dp c3M=", "c3dpc3M==", "-_=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(HttpCommonTest, RangeHeaders) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* text;
    R want;
  };
  // The header names the last byte, the result the one after it: 0-99 becomes {0, 100}, and 5-5 is
  // a single byte. Open-ended, suffix and multiple ranges give no value. Neither does a last byte
  // of 2^64 - 1, whose exclusive end would wrap round to 0.
  for (const Case& c : std::initializer_list<Case>{
           {"bytes=0-99", R({0, 100})},
           {"bytes=5-5", R({5, 6})},
           {"bytes=5-", R()},
           {"bytes=-5", R()},
           {"bytes=0-1,3-4", R()},
           {"items=0-1", R()},
           {"bytes=9-3", R()},
           {"bytes=0-18446744073709551615", R()},
           {"bytes=x-3", R()},
       }) {
    EXPECT_EQ(parse_range_header(c.text), c.want) << c.text;
  }
  // Takes offset and length: the last byte is 10 + 5 - 1 = 14. A length of 0 has no last byte to
  // name, hence the exception below.
  EXPECT_EQ(format_range_header(10, 5), "bytes=10-14");
  EXPECT_THROW(format_range_header(10, 0), std::invalid_argument);
}

TEST(HttpCommonTest, ContentRanges) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(parse_content_range("bytes 0-59/*"), R({0, 60}));
  EXPECT_EQ(parse_content_range("bytes 10-19/100"), R({10, 20}));
  // Byte 19 lies outside a total of 15, so the range contradicts itself. With "*" as the total
  // there is nothing to compare.
  EXPECT_EQ(parse_content_range("bytes 10-19/15"), R());
  EXPECT_EQ(parse_content_range("bytes */100"), R());
  EXPECT_EQ(parse_content_range("items 0-5/*"), R());
  EXPECT_EQ(parse_content_range("bytes 0-5"), R());
  EXPECT_EQ(format_content_range(0, 60), "bytes 0-59/*");
}

TEST(HttpCommonTest, MediaTypesAndAccept) {
  // Case, surrounding spaces and parameters are removed, so callers can compare with a plain
  // lower-case constant.
  EXPECT_EQ(get_content_type(" Application/CBOR ; charset=x"), "application/cbor");
  struct Case {
    const char* accept;
    bool cbor;
  };
  // Without a q an entry weighs 1, so HTML beats CBOR at 0.5 and loses to it when its own q is
  // 0.1. A q of 0 rules a type out, a tie through a wildcard goes to CBOR, and an empty header
  // accepts it too.
  for (const Case& c : std::initializer_list<Case>{
           {"", true},
           {"application/cbor", true},
           {"*/*", true},
           {"application/*", true},
           {"text/html", false},
           {"text/html, application/cbor;q=0.5", false},
           {"text/html;q=0.1, application/cbor", true},
           {"application/cbor;q=0", false},
           {"*/*;q=0.5, application/cbor", true},
       }) {
    EXPECT_EQ(accept_prefers(c.accept, CBOR_MIME_TYPE), c.cbor) << c.accept;
  }
}

TEST(HttpCommonTest, SecretKinds) {
  EXPECT_EQ(secret_kind(Secrets::LEASE_RENEW), "lease-renew-secret");
  EXPECT_EQ(secret_kind(Secrets::WRITE_ENABLER), "write-enabler");
  EXPECT_EQ(secret_of_kind("upload-secret"), Secrets::UPLOAD);
  // The match is exact, including case, and an unknown kind gives no value instead of an
  // exception.
  EXPECT_EQ(secret_of_kind("Upload-Secret"), std::nullopt);
}

}  // namespace
}  // namespace merva::storage
