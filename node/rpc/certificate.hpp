// The tub's identity: a self-signed certificate and its private key, kept in
// one PEM file (`private/node.pem`) for the life of the node directory, and
// the tub id derived from the certificate.
//
// Tub id: the first 20 bytes of SHA-256 over the certificate's DER encoding,
// written in lower-case base32 (32 characters). Those 20 bytes are the node
// id. Every FURL names its tub by this id, so the derivation never changes.
// Peers check a certificate only by the id it derives to; validity dates are
// ignored (the file outlives any date put in it).
//
// Used by the Tub (TLS contexts) and by tests. Pure, any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "node/util/bytes.hpp"

namespace merva::rpc {

// Length of a node id in bytes, and of a tub id in base32 characters.
inline constexpr std::size_t NODE_ID_SIZE = 20;
inline constexpr std::size_t TUB_ID_LENGTH = 32;

class NodeCertificate {
 public:
  // A fresh P-256 key and a self-signed certificate over it.
  static NodeCertificate generate();
  // Parses the PEM text of a certificate followed by its private key.
  static NodeCertificate from_pem(std::string_view pem);
  // Loads `path`, or creates it (mode 0600) with a fresh certificate when absent.
  static NodeCertificate load_or_create(const std::string& path);

  // Certificate, then private key, both PEM.
  const std::string& pem() const { return pem_; }
  const std::string& certificate_pem() const { return cert_pem_; }
  const std::string& private_key_pem() const { return key_pem_; }
  const Bytes& der() const { return der_; }
  const std::string& tub_id() const { return tub_id_; }
  const Bytes& node_id() const { return node_id_; }

 private:
  NodeCertificate() = default;
  std::string pem_, cert_pem_, key_pem_;
  Bytes der_;
  std::string tub_id_;
  Bytes node_id_;
};

// The 20-byte node id and the tub id of a DER certificate.
Bytes node_id_of_certificate(BytesView der);
std::string tub_id_of_certificate(BytesView der);
// The tub id of a node id: base32 of its 20 bytes.
std::string tub_id_of_node_id(BytesView node_id);
// The node id of a tub id; std::invalid_argument when it is not 32 base32 characters.
Bytes node_id_of_tub_id(std::string_view tub_id);
bool is_valid_tub_id(std::string_view tub_id);

}  // namespace merva::rpc
