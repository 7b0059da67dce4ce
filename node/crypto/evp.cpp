// OpenSSL EVP glue; see evp.hpp.
#include "node/crypto/evp.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace merva::crypto::detail {
namespace {

// Moves keys to and from DER, gives OpenSSL's objects owning handles and turns its failures into
// exceptions. The four public DER functions each pair a key selection with a structure name and
// pass them to encode or decode. A decoded key goes through adopt_pkey, where a bare pointer
// becomes a shared one. Error text comes from OpenSSL's per-thread queue, which openssl_errors
// drains.
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* ctx) const noexcept { OSSL_ENCODER_CTX_free(ctx); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* ctx) const noexcept { OSSL_DECODER_CTX_free(ctx); }
};

Bytes encode(const evp_pkey_st* pkey, int selection, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", structure, nullptr));
  unsigned char* data = nullptr;
  std::size_t size = 0;
  // A context can be created even when no encoder fits the key and structure, so the count is
  // tested as well.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1) {
    throw_openssl(std::string("cannot write ") + key_kind(pkey) + " as DER " + structure);
  }
  Bytes out(data, data + size);
  // OpenSSL allocated this buffer and leaves freeing it to the caller. It may hold a private key,
  // so it is cleared first.
  OPENSSL_clear_free(data, size);
  return out;
}

PKey decode(BytesView der, int selection, const char* structure) {
  EVP_PKEY* pkey = nullptr;
  // The context remembers the address of `pkey` and fills it in during the decoding call below.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, nullptr, selection, nullptr, nullptr));
  if (!ctx) throw_openssl(std::string("cannot set up a DER ") + structure + " decoder");
  // Local copies, because the decoder advances both past what it has read.
  const unsigned char* data = der.data();
  std::size_t size = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &data, &size) != 1 || pkey == nullptr) {
    // A failed decode may still have produced a key; freeing null does nothing.
    EVP_PKEY_free(pkey);
    throw std::invalid_argument(std::string("cannot decode DER ") + structure + ": " +
                                openssl_errors());
  }
  return adopt_pkey(pkey, structure);
}

}  // namespace

void MdCtxFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
void PkeyCtxFree::operator()(evp_pkey_ctx_st* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }

PKey adopt_pkey(evp_pkey_st* pkey, const char* what) {
  if (pkey == nullptr) throw_openssl(std::string(what) + ": no key");
  // The last copy of the shared pointer calls EVP_PKEY_free.
  return PKey(pkey, EVP_PKEY_free);
}

std::string openssl_errors() {
  std::string text;
  char buffer[256];
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the text
  // lists errors in the order they arose.
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no detail" : text;
}

void throw_openssl(const std::string& what) {
  throw std::runtime_error(what + ": " + openssl_errors());
}

// RSA is probed through its private exponent, other types through the private octet string.
bool has_private_part(const evp_pkey_st* pkey) {
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    BIGNUM* d = nullptr;
    const bool has = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
    // OpenSSL allocates `d` for the query, so it is wiped and freed here; null is accepted.
    BN_clear_free(d);
    ERR_clear_error();
    return has;
  }
  std::size_t size = 0;
  const bool has =
      EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0, &size) == 1;
  ERR_clear_error();
  return has;
}

std::string key_kind(const evp_pkey_st* pkey) {
  const char* name = EVP_PKEY_get0_type_name(pkey);
  return std::string(name ? name : "unknown") +
         (has_private_part(pkey) ? " private key" : " public key");
}

Bytes der_private_key_info(const evp_pkey_st* pkey) {
  return encode(pkey, OSSL_KEYMGMT_SELECT_KEYPAIR, "PrivateKeyInfo");
}
Bytes der_subject_public_key_info(const evp_pkey_st* pkey) {
  return encode(pkey, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "SubjectPublicKeyInfo");
}
PKey decode_private_key_info(BytesView der) {
  return decode(der, OSSL_KEYMGMT_SELECT_KEYPAIR, "PrivateKeyInfo");
}
// Accepts whatever key type the DER holds; callers check it, as the RSA PublicKey constructor
// does.
PKey decode_subject_public_key_info(BytesView der) {
  return decode(der, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

}  // namespace merva::crypto::detail
