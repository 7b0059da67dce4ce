// The HTTPS storage protocol's shared pieces: NURLs, the SPKI pin, the
// authorization headers, media types and byte ranges.
//
// A NURL names one HTTPS storage server:
//   pb://<SPKI hash>@<host>:<port>/<swissnum>#v=1   ("pb+tor" for onion hosts)
// The SPKI hash is SHA-256 over the DER SubjectPublicKeyInfo of the server's
// certificate in URL-safe base64 without padding (43 characters): it pins the
// key, not the certificate. Every request carries "Authorization: Merva-NUSK
// <base64 swissnum>" and one "X-Merva-Authorization: <kind> <base64>" header
// per secret its route requires.
//
// Used by the HTTPS storage server (http_server, http_site) and client
// (http_client). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/util/bytes.hpp"

namespace merva::storage {

inline constexpr std::string_view CBOR_MIME_TYPE = "application/cbor";
inline constexpr std::string_view OCTET_STREAM_MIME_TYPE = "application/octet-stream";
inline constexpr std::string_view AUTHORIZATION_SCHEME = "Merva-NUSK ";
inline constexpr std::string_view SECRET_HEADER = "X-Merva-Authorization";
inline constexpr std::string_view NURL_VERSION_FRAGMENT = "v=1";
// Every route lies below this path.
inline constexpr std::string_view STORAGE_ROUTE_PREFIX = "/storage/v1/";
// Length of an SPKI hash in characters.
inline constexpr std::size_t SPKI_HASH_LENGTH = 43;

// The secret kinds of X-Merva-Authorization headers, in the order the client sends them.
enum class Secrets { LEASE_RENEW, LEASE_CANCEL, UPLOAD, WRITE_ENABLER };
// "lease-renew-secret", "lease-cancel-secret", "upload-secret", "write-enabler".
std::string_view secret_kind(Secrets secret);
std::optional<Secrets> secret_of_kind(std::string_view kind);

// RFC 4648 base64 with "=" padding. Decoding is strict: none for anything
// that is not canonical padded base64.
std::string base64_encode(BytesView data);
std::optional<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode_unpadded(BytesView data);

// The DER SubjectPublicKeyInfo of a DER certificate, and its SPKI hash.
// std::invalid_argument when the certificate does not parse.
Bytes get_spki(BytesView certificate_der);
std::string get_spki_hash(BytesView certificate_der);
// The DER form of a PEM certificate (the first one in the text).
Bytes certificate_der_of_pem(std::string_view pem);

// "Merva-NUSK " + base64 of the swissnum.
std::string swissnum_auth_header(BytesView swissnum);

// A parsed NURL. The text form is rebuilt from the fields by `to_string`.
struct Nurl {
  std::string scheme;     // "pb" or "pb+<subscheme>"
  std::string spki_hash;  // the user part
  std::string host;       // IPv6 hosts without brackets
  std::uint16_t port = 0;
  std::string swissnum;  // the only path segment
  std::string fragment;
  std::string to_string() const;
};
// Splits a NURL into its parts; std::invalid_argument naming the fault (never
// the swissnum) when it is not of the form scheme://user@host:port/segment#fragment.
Nurl parse_nurl(std::string_view text);
// The NURL text of a server: scheme "pb" or "pb+" subscheme, the
// certificate's SPKI hash, host, port, the swissnum and "#v=1".
std::string build_nurl(std::string_view hostname, std::uint16_t port, std::string_view swissnum,
                       BytesView certificate_der, std::optional<std::string_view> subscheme = {});

// The media type of a Content-Type value, without parameters, in lower case
// and trimmed ("application/cbor; x=y" gives "application/cbor").
std::string get_content_type(std::string_view header_value);

// ASCII case-insensitive equality, for header names and tokens.
bool iequals(std::string_view a, std::string_view b);

// Whether the best match of an Accept value is `media_type`. An empty
// value counts as accepting it. Quality values are honoured; exact types beat
// "type/*", which beats "*/*", at equal quality.
bool accept_prefers(std::string_view accept, std::string_view media_type);

// A "Range" header of exactly one byte range with both ends ("bytes=a-b"):
// the half-open [a, b + 1). None for anything else (416).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_header(std::string_view value);
// "bytes=first-last" for [offset, offset + length); length must be at least 1.
std::string format_range_header(std::uint64_t offset, std::uint64_t length);

// A "Content-Range" of unit bytes with a byte range ("bytes a-b/*" or
// "bytes a-b/N"): the half-open [a, b + 1). None otherwise.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view value);
// "bytes first-last/*" for [start, end); end must exceed start.
std::string format_content_range(std::uint64_t start, std::uint64_t end);

}  // namespace merva::storage
