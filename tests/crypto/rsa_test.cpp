/*
 * Checks RSA-PSS signing, the DER form of keys, and generation on a thread pool. Fresh keys show
 * that signing, verifying and reloading agree with each other, while the fixed key and signatures
 * tie the code to bytes produced elsewhere, which a self-consistent mistake would not match. Most
 * signing tests need no new 2048-bit key because they share the one parsed by foreign_keys().
 * Where size doesn't matter, or a wrong size is wanted, 1024-bit keys are generated instead.
 */
#include "node/crypto/rsa.hpp"

#include <gtest/gtest.h>

#include <string>

#include "node/crypto/ed25519.hpp"
#include "node/crypto/error.hpp"
#include "node/util/eventloop.hpp"
#include "tests/crypto/key_test_util.hpp"

namespace merva::crypto::rsa {
namespace {
using namespace merva::literals;

// A 2048-bit key made by another RSA implementation, with two PSS signatures of MESSAGE over
// SHA-256 and MGF1-SHA-256: one with the 32-byte salt, one with the longest salt the key allows.
const char* const FOREIGN_PRIVATE_DER =
    "308204be020100300d06092a864886f70d0101010500048204a8308204a40201000282010100efc698a89279"
    "7613810ddb3dc0efff0ea13bc8da5b1f711cc3e7591eaba0d5c5bc5bb86a1e7e990125485fb6679fa38cced2"
    "520bd419eaa3f0706869f77ba12c791c41284bd31981c91fe5bf012e1fd371292a58ea678bbac61117b2462f"
    "53660c8ddc9bef1a71de6bd4e97d78bfd5a2eaa0549252ef2cd5df88fdf4981c78bda6c12699cf59b0cd6e74"
    "f3bee5c593dd91e1dfbf04f3ff1a80562f2681fdb9d15292bbd134f186c8ee205f7086be9b9324728856ae6e"
    "8d14b65c519f4cf5d2bbf452a82b037e3c75e22f1d896ddc5a639416d8a69c6a346fa244080419daf83534fb"
    "3a7ec9b5e744fc4ff0604621f7fc50caa5ba2b0618dd8a14065aaa1014b9020301000102820100081552806d"
    "56b3aab6e9320cd0082f39ada913ad7bd0b0aa22f715c7ad4ac9e6258254925c46918f2ab3f8c9100f7f4ea0"
    "0ad25a047b9eafc9eb6a33b754874395ee244ab0dab4238e559953d1fcfd74edfdd0a80877f6eb94218fa252"
    "9026203cb85c19742b38af42449e5dfcdfffba632d46489c0be4dfad6e637c5753ef6489a866dea556626acf"
    "12b636d1523e6ab49163ed27bd5d183a17b030707a9eb3b8b635c10f57cf2aa33384b02dff9e955dfa87ab2d"
    "c0c020d0deed04406f523efcbc4e5c90bec5fa26a547a193ac7bd32368b63b61a7e62a611cac16f01ee2bc61"
    "5c6025634f8fb7de2c46a039f9f60271fce1db7ecee65976b3989fc497630102818100febca5e7a0937dfc38"
    "3e409df862d6299af81d8c88b305a9e7133fd4229e31837a6008f4fa6b413a7bf94dc1b2afb392e4888757df"
    "38ba21841ee6b0395f222425ff32684c5df0602b3a2824d0a787616c370f97538394110942551476f89e4cec"
    "ab3ac548353dd8cc53b8476ad3fab96257246da70ef52a4651475e53648db902818100f0f6f50d85a89b91f6"
    "61a7773f09b247fd72dcbd98cc8f0f909fdf902b6d7949d044d615185089339e86f6d60b0c19f4f960304669"
    "5e6bd52482a2504850c180d2892788cc07c789d87387606fb86c730eefa0f53a1fba3fa84085418f95542f36"
    "6ca59ea874891a655b09d9aab0a3bf942a43a7e37f6d779d610f18b3a33f010281805dd289a0784a1a9aecf4"
    "30c47e19991b95d250bfd4116bc29a3342cd153b02ad94430ec97bfa48fa0b73552a446fe649f2163f13244a"
    "3673e5bfa3e3c01dc3eb607b4fcb8e650305c8a610e70e5ac5c8221d5d86b4e1bf854ecdb99c61fd4c00b522"
    "93f0d999927fe931e4ab99331e236d8eff01cc07fc5067b9c3f97fe987310281810099ed98432813ba3576c7"
    "911bfad7eddc510a73fa65c69ec8d9a157461887d9480ed43a51c5738501c58dffd661be3c42a29f10979a2d"
    "e802834d33f4c70d575f3c9ec2f37f2aa50be88a7c7b5d42d97c72991f20281e26730dbf11a0fce0eea32e48"
    "1f5087d9d1cf5bd9d9240406ccc3d0196398b71a2aca936d72205c78b70102818100d1d177f3934726b1e73e"
    "197200e853a2252ccb30ebfae2df51a6fc65c1da405da763a290c88a4d13d0bda85069558b60cc601913e247"
    "5f417e74d50e2a04f3af429dc4b459fe7e3b2992c4945336386fd6536e07f2a8f8f421cce5ead6ab6f0ce044"
    "1a82f1e663b99341ee7633f7b9e1e77e337056383759ee45a311f937ee97";
// The public half of FOREIGN_PRIVATE_DER. The interop test loads only the private form and must
// derive exactly these bytes from it.
const char* const FOREIGN_PUBLIC_DER =
    "30820122300d06092a864886f70d01010105000382010f003082010a0282010100efc698a892797613810ddb"
    "3dc0efff0ea13bc8da5b1f711cc3e7591eaba0d5c5bc5bb86a1e7e990125485fb6679fa38cced2520bd419ea"
    "a3f0706869f77ba12c791c41284bd31981c91fe5bf012e1fd371292a58ea678bbac61117b2462f53660c8ddc"
    "9bef1a71de6bd4e97d78bfd5a2eaa0549252ef2cd5df88fdf4981c78bda6c12699cf59b0cd6e74f3bee5c593"
    "dd91e1dfbf04f3ff1a80562f2681fdb9d15292bbd134f186c8ee205f7086be9b9324728856ae6e8d14b65c51"
    "9f4cf5d2bbf452a82b037e3c75e22f1d896ddc5a639416d8a69c6a346fa244080419daf83534fb3a7ec9b5e7"
    "44fc4ff0604621f7fc50caa5ba2b0618dd8a14065aaa1014b90203010001";
const char* const FOREIGN_SIGNATURE_SALT32 =
    "7001eb700f48ef523a9cf7670514e111511c0957134f53b31f7d6f32aa7bf081f4b0a48bb3d6d37bdf03956b"
    "1ef008ba645602d22fc8bb08768df61160b424745e66ef1ff6a48cdd4fba066f36df0f268a1a11894a3d1e56"
    "d55c0b1fa52ee2b11363b1903a8f2324e1c47c199f4b830c3181ffe21c29bb28a1830e2696a924760ea09617"
    "ded3e19abb6c30ea06d0d1505cd71ce504873ba1e1c00fbe10a4f0d1895a690946f73a072cf73fcc5d1ca020"
    "4a7ecce8310c8b7c8ec9b9a147c59c57e4d6c10db42d8032544328d67dae1855d9bc85e7ab9c50b1bc5213bf"
    "f4b24d6d39eecbced23b5a03cc81e8f17bd820655e80969e374182bd516f7e6e7e416573";
// For a 2048-bit key the encoded block has 256 bytes; less the 32-byte hash and 2 bytes of
// overhead, 222 are left for the salt. The signature is valid PSS, so only a strict salt length
// makes verification refuse it.
const char* const FOREIGN_SIGNATURE_MAXSALT =
    "5baad79a120c3805b34e45498d9e2b3c3b1939b8ee667d74605ac938c626c7c18171faf8de82cf90c67de98a"
    "fc08578d5a26d67ecd5a3d9d2bd0356ea257f2305581792dbeffad241cf170a321ee712ef5ed5acb17f7ddb1"
    "651ab721a12efc3d90d2b283aa7f7d0b232dfb1bcbb78b4243aaaec96b70473f81183f563d7ac58d02429375"
    "04dd5b0fa86aa8dd188d714130614afd7bacd21b2a817bb31ac6a21bedba01b3cdae609ca7f1e7ac842353c1"
    "5ca6bfbf7febeae1154a63bcb51a2edb23e5b297663837fe6c029e0c2a2e8cc2c941606e485545c2cc794af1"
    "0c71a0134111d7f120c4273ea3926e7e051c88b97f4a13b5f4d129d75d6c464aff138398";
// The two fixed signatures cover exactly these bytes, so changing the text breaks the interop
// test.
const Bytes MESSAGE = "merva mutable file"_b;
// Offset of a byte inside the private exponent d of FOREIGN_PRIVATE_DER (d spans 303..558).
constexpr std::size_t DER_PRIVATE_EXPONENT_BYTE = 400;

using test_util::invalid_argument_of;
using test_util::share;

// Parsed on first use and kept until the program ends, so the returned reference stays valid. If
// loading throws, the static stays unset, the calling test fails and the next call tries again.
const SigningKeypair& foreign_keys() {
  static const SigningKeypair keys =
      create_signing_keypair_from_string(from_hex(FOREIGN_PRIVATE_DER));
  return keys;
}

// 2048-bit generation is slow, so one test covers everything a fresh key must do.
TEST(Rsa, GeneratedKeysSignVerifyAndRoundTrip) {
  const auto [private_key, public_key] = create_signing_keypair(KEY_SIZE);
  EXPECT_EQ(EVP_PKEY_get_bits(private_key.pkey()), 2048);
  const Bytes signature = sign_data(private_key, MESSAGE);
  // A signature is as long as the modulus: 2048 / 8 = 256 bytes.
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_NO_THROW(verify_signature(public_key, signature, MESSAGE));
  EXPECT_NE(sign_data(private_key, MESSAGE), signature);  // PSS salts are random
  // Both keys have the same size, so the length is right and only the key itself can cause the
  // refusal.
  EXPECT_THROW(verify_signature(foreign_keys().second, signature, MESSAGE), BadSignature);

  const Bytes der = der_string_from_signing_key(private_key);
  const auto [loaded_private, loaded_public] = create_signing_keypair_from_string(der);
  EXPECT_EQ(der_string_from_signing_key(loaded_private), der);
  EXPECT_EQ(der_string_from_verifying_key(loaded_public),
            der_string_from_verifying_key(public_key));
  const PublicKey verifier =
      create_verifying_key_from_string(der_string_from_verifying_key(public_key));
  // Signs with the reloaded private key and verifies with the reloaded public key, so neither of
  // the original objects takes part.
  EXPECT_NO_THROW(verify_signature(verifier, sign_data(loaded_private, MESSAGE), MESSAGE));
}

TEST(Rsa, RefusesOtherDataAndDamagedSignatures) {
  const auto& [private_key, public_key] = foreign_keys();
  const Bytes signature = sign_data(private_key, MESSAGE);
  EXPECT_NO_THROW(verify_signature(public_key, signature, MESSAGE));
  EXPECT_THROW(verify_signature(public_key, signature, "merva mutable filE"_b), BadSignature);
  Bytes flipped = signature;
  // One flipped bit keeps the length at 256, so this reaches the signature check itself, unlike
  // the short and empty inputs below.
  flipped[100] ^= 0x01;
  EXPECT_THROW(verify_signature(public_key, flipped, MESSAGE), BadSignature);
  EXPECT_THROW(verify_signature(public_key, BytesView(signature).first(255), MESSAGE),
               BadSignature);
  // Wrong lengths, even zero, must be reported as BadSignature and not as some other OpenSSL
  // failure.
  EXPECT_THROW(verify_signature(public_key, ""_b, MESSAGE), BadSignature);
}

TEST(RsaOnPool, GenerationRunsOffTheLoopAndGivesPublicFirst) {
  // Declared before the results, so it is destroyed after them.
  util::EventLoop loop{util::ClockKind::test};
  auto keys = create_signing_keypair_on_pool(1024);
  // However quickly the pool finishes, the result may be delivered only while the loop runs, so
  // callers can attach their handling first.
  EXPECT_FALSE(keys.called());  // never inside the call
  loop.run_until(keys);
  // The order is the reverse of create_signing_keypair, which gives the private key first.
  const auto& [public_key, private_key] = keys.value();
  EXPECT_EQ(EVP_PKEY_get_bits(public_key.pkey()), 1024);
  EXPECT_NO_THROW(verify_signature(public_key, sign_data(private_key, MESSAGE), MESSAGE));

  // The call itself must not throw; the failure travels through the result and comes out of
  // value() once the loop has delivered it.
  auto refused = create_signing_keypair_on_pool(100);  // below what OpenSSL generates
  loop.run_until(refused);
  EXPECT_THROW(refused.value(), std::runtime_error);
}

// The write key of a mutable file is a hash of the private key's DER form, so loading and
// writing a key made elsewhere must give back the very same bytes.
TEST(RsaInterop, ForeignKeyReencodesByteForByteAndItsSignaturesVerify) {
  const Bytes der = from_hex(FOREIGN_PRIVATE_DER);
  const auto [private_key, public_key] = create_signing_keypair_from_string(der);
  // Equality must hold for the whole encoding, since a different but equivalent DER form would
  // hash to another write key.
  EXPECT_EQ(der_string_from_signing_key(private_key), der);
  EXPECT_EQ(to_hex(der_string_from_verifying_key(public_key)), FOREIGN_PUBLIC_DER);
  EXPECT_NO_THROW(verify_signature(public_key, from_hex(FOREIGN_SIGNATURE_SALT32), MESSAGE));
  // Only the 32-byte salt is accepted.
  EXPECT_THROW(verify_signature(public_key, from_hex(FOREIGN_SIGNATURE_MAXSALT), MESSAGE),
               BadSignature);
}

TEST(RsaLoading, RefusesWrongKeysWithTheirMessages) {
  // Generation accepts 1024 bits but loading does not, so the size check can be reached with a
  // sound key.
  const SigningKeypair small = create_signing_keypair(1024);
  EXPECT_EQ(invalid_argument_of([&] {
              create_signing_keypair_from_string(der_string_from_signing_key(small.first));
            }),
            "Private Key must be 2048 bits");

  // This is well-formed private key DER, so it gets past parsing and is refused for its algorithm,
  // with a message of its own.
  const auto ed = ed25519::create_signing_keypair();
  const Bytes ed_der = detail::der_private_key_info(ed.first.pkey());
  EXPECT_EQ(invalid_argument_of([&] { create_signing_keypair_from_string(ed_der); }),
            "Private Key did not decode to an RSA key");

  EXPECT_EQ(
      invalid_argument_of([&] {
        create_verifying_key_from_string(detail::der_subject_public_key_info(ed.second.pkey()));
      }),
      "public_key must be an RSAPublicKey not ED25519 public key");
  // rfind with position 0 tests for a prefix: it gives 0 only if the message starts with this
  // text. What follows the algorithm name is left open.
  EXPECT_EQ(invalid_argument_of([&] {
              PrivateKey{share(ed.first.pkey())};
            }).rfind("private_key must be an RSAPrivateKey not ED25519", 0),
            0u);
  // The key is RSA but lacks its private half, and the message has to say so. The size is not what
  // is refused here, although it is 1024 bits.
  EXPECT_EQ(invalid_argument_of([&] { PrivateKey{share(small.second.pkey())}; }),
            "private_key must be an RSAPrivateKey not RSA public key");
}

TEST(RsaLoading, RefusesMalformedAndInconsistentDer) {
  // Not const, because the last step damages it. The loop works on copies, so the flip is the only
  // change.
  Bytes der = from_hex(FOREIGN_PRIVATE_DER);
  // Three ways to fail parsing: no input, bytes that aren't DER, and a real key cut at 600 bytes,
  // where the outer length promises more than follows.
  for (const Bytes& bad : {Bytes{}, "not der"_b, Bytes(der.begin(), der.begin() + 600)}) {
    EXPECT_THROW(create_signing_keypair_from_string(bad), std::invalid_argument);
  }
  EXPECT_THROW(create_verifying_key_from_string("not der"_b), std::invalid_argument);
  // A damaged private exponent still parses as a 2048-bit RSA key; the consistency check
  // must refuse it.
  der[DER_PRIVATE_EXPONENT_BYTE] ^= 0x01;
  // The flip keeps every DER length and the modulus intact, so neither the parser nor the size
  // check can catch it. The private exponent no longer matches the public one, and without this
  // check the key would load and then make signatures that don't verify. Only the start of the
  // message is compared.
  EXPECT_EQ(invalid_argument_of([&] {
              create_signing_keypair_from_string(der);
            }).rfind("Private Key is not a consistent RSA key", 0),
            0u);
}

}  // namespace
}  // namespace merva::crypto::rsa
