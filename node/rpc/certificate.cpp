// The tub's certificate and key (see certificate.hpp).
#include "node/rpc/certificate.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"

namespace merva::rpc {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

[[noreturn]] void throw_certificate_error(const std::string& what) {
  throw std::runtime_error("node certificate: " + what);
}

std::string bio_text(BIO* bio) {
  // The pointer leads into the BIO's own buffer, which is freed with the BIO, hence the copy.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Bytes der_of(X509* cert) {
  // Called twice: with null to learn the length, then to write. The second call moves p past the
  // last byte written, so it gets a separate pointer.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) throw_certificate_error("cannot encode the certificate");
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

}  // namespace

Bytes node_id_of_certificate(BytesView der) {
  Bytes digest = util::sha256(der);
  digest.resize(NODE_ID_SIZE);
  return digest;
}

std::string tub_id_of_node_id(BytesView node_id) {
  // 20 bytes are 160 bits, which at 5 bits a character fill 32 characters exactly, without
  // padding; another size could not give a valid tub id.
  if (node_id.size() != NODE_ID_SIZE) throw std::invalid_argument("node id: not 20 bytes");
  return to_text(util::b2a(node_id));
}

std::string tub_id_of_certificate(BytesView der) {
  return tub_id_of_node_id(node_id_of_certificate(der));
}

bool is_valid_tub_id(std::string_view tub_id) {
  if (tub_id.size() != TUB_ID_LENGTH) return false;
  for (char c : tub_id) {
    // Upper case is refused, not folded, so a node id has one accepted spelling.
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

Bytes node_id_of_tub_id(std::string_view tub_id) {
  if (!is_valid_tub_id(tub_id)) {
    throw std::invalid_argument("tub id: not 32 lower-case base32 characters");
  }
  return util::a2b(to_bytes(tub_id));
}

NodeCertificate NodeCertificate::generate() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw_certificate_error("cannot generate a key");
  X509Ptr cert(X509_new());
  if (!cert) throw_certificate_error("out of memory");
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  // A random serial: two certificates of one machine never share one.
  Bytes serial = util::random_key();
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Peers ignore the dates; they are set only because X.509 needs them.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // 100 years of 365 days are 3,153,600,000 seconds, beyond a signed 32-bit range, so this needs a
  // 64-bit long.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 100);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("merva node"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last, since the signature covers the fields set above; the issuer equals the
  // subject because the key signs its own certificate.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    throw_certificate_error("cannot sign the certificate");
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  // Going through from_pem means a fresh certificate is checked, and its ids derived, just as a
  // loaded one's are.
  return from_pem(bio_text(out.get()));
}

NodeCertificate NodeCertificate::from_pem(std::string_view pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) throw_certificate_error("no certificate in the PEM text");
  // The first read consumed its BIO, so the key search starts over from the top of the same text;
  // blocks of other kinds are skipped, so the two may stand in either order.
  BioPtr in2(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(in2.get(), nullptr, nullptr, nullptr));
  if (!key) throw_certificate_error("no private key in the PEM text");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    throw_certificate_error("the private key does not match the certificate");
  }
  NodeCertificate result;
  BioPtr c(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(c.get(), cert.get());
  result.cert_pem_ = bio_text(c.get());
  BioPtr k(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  result.key_pem_ = bio_text(k.get());
  // Joined from the re-encoded parts, so text around the two blocks in the input is not kept.
  result.pem_ = result.cert_pem_ + result.key_pem_;
  result.der_ = der_of(cert.get());
  result.node_id_ = node_id_of_certificate(result.der_);
  result.tub_id_ = tub_id_of_node_id(result.node_id_);
  return result;
}

NodeCertificate NodeCertificate::load_or_create(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that opens but does not parse throws and is left as it is. One that exists but cannot
  // be opened falls through to creation, where link refuses to replace it.
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    return from_pem(text.str());
  }
  NodeCertificate fresh = generate();
  // The file holds a private key: written owner-only to a sibling, then
  // linked into place, so a crash leaves no file or the whole one (never a
  // torn key the node would refuse), and an existing file is never replaced.
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    throw_certificate_error("cannot remove leftover " + tmp + ": " + std::strerror(errno));
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_certificate_error("cannot create " + tmp + ": " + std::strerror(errno));
  const std::string& pem = fresh.pem();
  std::size_t done = 0;
  while (done < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved now, as close and unlink may change errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw_certificate_error("cannot write " + tmp + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is synced before the name appears; linked first, a crash could leave path naming an
  // incomplete key.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw_certificate_error("cannot write " + tmp);
  }
  // Unlike rename, link fails when path exists: if another process has created it meanwhile, this
  // one throws instead of replacing that identity.
  int linked = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) throw_certificate_error("cannot create " + path + ": " + std::strerror(e));
  // Syncing the directory helps the new name survive a crash; a failure here is ignored. A bare
  // file name has no parent path, so the current directory is used.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return fresh;
}

}  // namespace merva::rpc
