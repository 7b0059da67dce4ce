// The HTTPS storage protocol's shared pieces (see http_common.hpp).
#include "node/storage/http_common.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>

#include "node/util/hashutil.hpp"

namespace merva::storage {
namespace {

// The position of a name is the numeric value of its Secrets enumerator: secret_kind indexes with
// that value and secret_of_kind casts the index back. Reordering one side alone would label every
// moved secret with another's name.
constexpr std::string_view SECRET_KINDS[] = {"lease-renew-secret", "lease-cancel-secret",
                                             "upload-secret", "write-enabler"};

// The result is a view into the caller's text, so it lives no longer than that text. Only spaces
// and tabs go; a CR or LF stays.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Decimal digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // UINT64_MAX has 20 digits, so longer text is refused even when it is only leading zeros; a
  // 20-digit value that is too large is caught by from_chars.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what refuses
  // "12x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "a-b" with both ends, a <= b, b + 1 representable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_span(std::string_view text) {
  // "5-" and "-5" leave one side empty, which parse_decimal refuses, so open-ended and suffix
  // ranges give nullopt.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_decimal(text.substr(0, dash));
  auto last = parse_decimal(text.substr(dash + 1));
  if (!first || !last || *first > *last || *last == UINT64_MAX) return std::nullopt;
  // Turns the inclusive text into a half-open pair: "0-99" gives (0, 100). The UINT64_MAX check
  // above keeps the + 1 from wrapping to 0.
  return std::make_pair(*first, *last + 1);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> parse_der(BytesView der) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) throw std::invalid_argument("certificate: not a DER X.509 certificate");
  return std::unique_ptr<X509, X509Free>(cert);
}

}  // namespace

std::string_view secret_kind(Secrets secret) { return SECRET_KINDS[static_cast<int>(secret)]; }

// The match is exact and case-sensitive; an unknown kind gives nullopt.
std::optional<Secrets> secret_of_kind(std::string_view kind) {
  for (int i = 0; i < 4; ++i) {
    if (SECRET_KINDS[i] == kind) return static_cast<Secrets>(i);
  }
  return std::nullopt;
}

std::string base64_encode(BytesView data) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock skips whitespace around the text, so the alphabet is checked here first.
  for (char c : text) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  // '=' may stand only in the last one or two places: "ab=c" and "====" are both refused.
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  Bytes out(3 * (text.size() / 4));
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "TWE=" returns n = 3 with pad = 1, leaving the
  // two bytes "Ma".
  out.resize(static_cast<std::size_t>(n) - pad);
  // Canonical form only: the unused bits of the last character are zero.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

std::string base64url_encode_unpadded(BytesView data) {
  std::string text = base64_encode(data);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Bytes get_spki(BytesView certificate_der) {
  auto cert = parse_der(certificate_der);
  // The key still belongs to the certificate, so cert must stay alive until the encoding below is
  // finished.
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert.get());
  // The first call, with a null output, only measures; the second writes. It moves p past the end,
  // while out keeps the start.
  int n = i2d_X509_PUBKEY(key, nullptr);
  if (n <= 0) throw std::invalid_argument("certificate: no encodable public key");
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509_PUBKEY(key, &p);
  return out;
}

// The hash covers the encoded public key, not the whole certificate, so a certificate reissued
// with the same key keeps its hash. The 32-byte digest becomes 43 characters once its one '=' is
// dropped.
std::string get_spki_hash(BytesView certificate_der) {
  return base64url_encode_unpadded(util::sha256(get_spki(certificate_der)));
}

Bytes certificate_der_of_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) throw std::runtime_error("certificate: out of memory");
  // Takes the first certificate in the text; PEM blocks of other kinds before it, such as a
  // private key, are skipped.
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw std::invalid_argument("certificate: no PEM certificate in the text");
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) throw std::invalid_argument("certificate: cannot be encoded");
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

std::string swissnum_auth_header(BytesView swissnum) {
  return std::string(AUTHORIZATION_SCHEME) + base64_encode(swissnum);
}

std::string Nurl::to_string() const {
  // A host with a colon is bracketed so that its colons stay apart from the port's; parse_nurl
  // strips the brackets again.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + spki_hash + "@" + h + ":" + std::to_string(port) + "/" + swissnum + "#" +
         fragment;
}

Nurl parse_nurl(std::string_view text) {
  Nurl nurl;
  // This always throws, and the code after each check relies on it: positions are used below
  // without testing for npos again.
  auto fail = [](const char* what) { throw std::invalid_argument(std::string("NURL: ") + what); };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) fail("no scheme");
  // Only the scheme is lower-cased; the hash, host, swissnum and fragment keep their case.
  nurl.scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut off first, so an '@' or '/' inside it cannot be taken for a separator.
  auto hash = rest.find('#');
  if (hash == std::string_view::npos) fail("no fragment");
  nurl.fragment = std::string(rest.substr(hash + 1));
  rest = rest.substr(0, hash);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) {
    fail("no SPKI hash before the host");
  }
  nurl.spki_hash = std::string(rest.substr(0, at));
  std::string_view hostport = rest.substr(at + 1, slash - at - 1);
  std::string_view path = rest.substr(slash + 1);
  if (path.empty() || path.find('/') != std::string_view::npos || path.find('?') != path.npos) {
    fail("the path must be exactly one segment");
  }
  nurl.swissnum = std::string(path);
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    // For "[a:b]:80", close is 4, the host is "a:b" and the port text starts at 6. When nothing
    // follows the bracket, substr gives an empty view, which fails the ':' test.
    if (close == std::string_view::npos || hostport.substr(close + 1, 1) != ":") fail("bad host");
    nurl.host = std::string(hostport.substr(1, close - 1));
    port_text = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) fail("no port");
    nurl.host = std::string(hostport.substr(0, colon));
    port_text = hostport.substr(colon + 1);
  }
  auto port = parse_decimal(port_text);
  if (nurl.host.empty()) fail("no host");
  // The range is checked on the 64-bit value, before the cast to 16 bits could wrap it.
  if (!port || *port == 0 || *port > 65535) fail("bad port");
  nurl.port = static_cast<std::uint16_t>(*port);
  return nurl;
}

// Host and swissnum go in as given, without escaping, so a '/', '?' or '#' in the swissnum would
// not read back through parse_nurl. A subscheme of "tor" gives the scheme "pb+tor".
std::string build_nurl(std::string_view hostname, std::uint16_t port, std::string_view swissnum,
                       BytesView certificate_der, std::optional<std::string_view> subscheme) {
  Nurl nurl;
  nurl.scheme = subscheme ? "pb+" + std::string(*subscheme) : "pb";
  nurl.spki_hash = get_spki_hash(certificate_der);
  nurl.host = std::string(hostname);
  nurl.port = port;
  nurl.swissnum = std::string(swissnum);
  nurl.fragment = std::string(NURL_VERSION_FRAGMENT);
  return nurl.to_string();
}

bool iequals(std::string_view a, std::string_view b) {
  // Views need not end in NUL, so equal sizes are established first and then bound the comparison.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string get_content_type(std::string_view header_value) {
  return lower(trim(header_value.substr(0, header_value.find(';'))));
}

bool accept_prefers(std::string_view accept, std::string_view media_type) {
  // A missing or blank Accept states no preference, so the type is acceptable.
  if (trim(accept).empty()) return true;
  std::string wanted = lower(media_type);
  std::string wanted_major = wanted.substr(0, wanted.find('/'));
  // The best entry by (quality, specificity); our type wins only when the
  // best entry that matches it is as good as the best entry overall.
  double best_any = -1, best_ours = -1;
  int best_any_spec = -1, best_ours_spec = -1;
  std::size_t pos = 0;
  while (pos <= accept.size()) {
    std::size_t comma = accept.find(',', pos);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string_view entry = accept.substr(pos, comma - pos);
    pos = comma + 1;
    std::string type = lower(trim(entry.substr(0, entry.find(';'))));
    if (type.empty()) continue;
    double q = 1;
    for (std::size_t p = entry.find(';'); p != std::string_view::npos; p = entry.find(';', p + 1)) {
      // For the last parameter find returns npos; the length is then huge and substr clamps it to
      // the end of the entry.
      std::string_view param = trim(entry.substr(p + 1, entry.find(';', p + 1) - p - 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        try {
          q = std::stod(std::string(param.substr(2)));
        } catch (const std::exception&) {
          // A quality that is not a number counts as 0, so that entry cannot make the type
          // acceptable.
          q = 0;
        }
      }
    }
    // Specificity breaks ties between equal qualities: 0 for any type, 1 for a whole major type, 2
    // for an exact one.
    int spec = type == "*/*" ? 0 : type.ends_with("/*") ? 1 : 2;
    if (q > best_any || (q == best_any && spec > best_any_spec)) {
      best_any = q;
      best_any_spec = spec;
    }
    bool matches = type == wanted || type == "*/*" || type == wanted_major + "/*";
    if (matches && (q > best_ours || (q == best_ours && spec > best_ours_spec))) {
      best_ours = q;
      best_ours_spec = spec;
    }
  }
  // Covers both no matching entry (still -1) and a match refused with q=0.
  if (best_ours <= 0) return false;
  return best_ours > best_any || (best_ours == best_any && best_ours_spec >= best_any_spec);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_header(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = trim(value.substr(6));
  // Several ranges in one header are not supported and give nullopt, like any malformed value.
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  return parse_span(spec);
}

std::string format_range_header(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) throw std::invalid_argument("a byte range cannot be empty");
  // The header's end is inclusive: offset 100 and length 50 give "bytes=100-149". A zero length
  // has no such form, hence the throw above.
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  std::string_view spec = trim(value.substr(6));
  auto slash = spec.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view complete = spec.substr(slash + 1);
  auto span = parse_span(spec.substr(0, slash));
  if (!span) return std::nullopt;
  if (complete != "*") {
    auto total = parse_decimal(complete);
    // The span's end is exclusive, so it may equal the total: "0-99/100" passes and "0-99/99" does
    // not. A total of "*" skips this check.
    if (!total || span->second > *total) return std::nullopt;
  }
  return span;
}

// Takes a half-open range and writes its inclusive form, the reverse of parse_content_range: (0,
// 100) becomes 0-99, with the total left unknown.
std::string format_content_range(std::uint64_t start, std::uint64_t end) {
  if (end <= start) throw std::invalid_argument("a content range cannot be empty");
  return "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/*";
}

}  // namespace merva::storage
