// A stand-in storage node for the HTTPS storage tests and benchmark: a
// StorageServer in a temporary directory served by HTTPServer over HTTPSite
// on 127.0.0.1 with a fresh certificate. Prints "NURL: <nurl>" once it
// listens, then serves until SIGTERM or SIGINT.
//
//   http_storage_server <storage dir> [--expired]
//
// With --expired the site presents a certificate over the same key whose
// validity ended a day ago (the NURL pins the key, so clients accept it).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "node/rpc/certificate.hpp"
#include "node/storage/http_common.hpp"
#include "node/storage/http_server.hpp"
#include "node/storage/http_site.hpp"
#include "node/storage/server.hpp"
#include "node/util/base32.hpp"
#include "node/util/eventloop.hpp"

namespace {

// A self-signed certificate over `key_pem` that expired a day ago.
std::string expired_certificate(const std::string& key_pem) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) throw std::runtime_error("cannot read the key");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("expired"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace merva;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <storage dir> [--expired]\n", argv[0]);
    return 2;
  }
  bool expired = argc > 2 && std::string(argv[2]) == "--expired";
  util::EventLoop loop;
  auto certificate = rpc::NodeCertificate::generate();
  std::string certificate_pem =
      expired ? expired_certificate(certificate.private_key_pem()) : certificate.certificate_pem();
  auto storage = std::make_shared<storage::StorageServer>(argv[1], certificate.node_id());
  storage->start_service();
  Bytes bits(20);
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) return 1;
  std::string swissnum = to_text(util::b2a(bits));
  auto server = std::make_shared<storage::HTTPServer>(loop, storage, to_bytes(swissnum));
  storage::HTTPSite site(loop, server, certificate_pem, certificate.private_key_pem());
  std::uint16_t port = site.listen(0);
  std::printf("NURL: %s\n", storage::build_nurl("127.0.0.1", port, swissnum,
                                                storage::certificate_der_of_pem(certificate_pem))
                                .c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(loop.io(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    site.stop();
    loop.stop();
  });
  loop.run();
  return 0;
}
