/*
 * Builds OpenSSL keys from raw coordinates or scalars and makes and checks signatures with them,
 * for tests that compare our keys with OpenSSL. A raw key gets a fixed DER prefix and goes through
 * OpenSSL's own decoder, so OpenSSL decides whether it is acceptable. Signatures are r||s outside
 * and DER inside: signMessage ends in fromDer, verifyMessage starts with toDer. Both set up a
 * DigestContext, which must hold the key context and, for SM2, the identifier before the digest
 * operation is initialised.
 */
#include "tests/crypto/OpenSsl.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// DER stores the lengths of what it encloses, so these prefixes fit only a following 64-byte
// point, or a 32-byte scalar for the two PKCS#8 ones.
const char* const c_spkiP256 = "3059301306072a8648ce3d020106082a8648ce3d03010703420004";
const char* const c_spkiSM2 = "3059301306072a8648ce3d020106082a811ccf5501822d03420004";
const char* const c_pkcs8P256 =
    "3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420";
const char* const c_pkcs8SM2 =
    "3041020100301306072a8648ce3d020106082a811ccf5501822d042730250201010420";

// Takes two digits per byte, so "3059" gives 0x30 and 0x59. A single digit left at the end is
// dropped, and a pair that does not start as a number makes std::stoi throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

EVP_PKEY* publicKeyFromXY(Curve curve, const dev::utils::bytes<64>& xy) {
  const std::string der = unhex(curve == Curve::P256 ? c_spkiP256 : c_spkiSM2) +
                          std::string(reinterpret_cast<const char*>(xy.data()), xy.size());
  // The decoder advances the pointer it is given, hence a separate variable. The result is null if
  // decoding fails; otherwise the caller owns the key, usually through PKey.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

EVP_PKEY* privateKeyFromScalar(Curve curve, const dev::utils::bytes<32>& d) {
  const std::string der = unhex(curve == Curve::P256 ? c_pkcs8P256 : c_pkcs8SM2) +
                          std::string(reinterpret_cast<const char*>(d.data()), d.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
}

dev::utils::bytes<64> publicXY(EVP_PKEY* key) {
  unsigned char point[65];
  size_t length = 0;
  dev::utils::bytes<64> out;
  // Only the uncompressed form has 65 bytes: a format byte, then X and Y. The copy below starts at
  // point + 1 to skip that byte.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                      &length) != 1 ||
      length != 65) {
    throw std::runtime_error("no public point");
  }
  std::memcpy(out.data(), point + 1, 64);
  return out;
}

std::string toDer(const dev::utils::bytes<64>& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature object takes over both numbers, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With a null der pointer OpenSSL allocates the output itself, and it must go back through
  // OPENSSL_free.
  const int length = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

dev::utils::bytes<64> fromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  dev::utils::bytes<64> out;
  // Text that does not parse gives an all-zero r||s, which no verification accepts.
  if (sig == nullptr) return out;
  // DER drops leading zeros, so r may arrive with 31 bytes; the padding puts a 00 in front and
  // keeps s at offset 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

namespace {

// EVP_MD_CTX_set_pkey_ctx does not hand over ownership, so the destructor frees both contexts, the
// digest context first because it refers to the other.
struct DigestContext {
  DigestContext(Curve curve, EVP_PKEY* key, const std::string& id)
      : md(EVP_MD_CTX_new()),
        pctx(EVP_PKEY_CTX_new(key, nullptr)),
        digest(curve == Curve::P256 ? "SHA256" : "SM3") {
    if (curve == Curve::SM2) EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
  }
  ~DigestContext() {
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
  }
  EVP_MD_CTX* md;
  EVP_PKEY_CTX* pctx;
  const char* digest;
};

}  // namespace

dev::utils::bytes<64> signMessage(Curve curve, EVP_PKEY* key, const unsigned char* msg, size_t n,
                                  const std::string& id) {
  DigestContext c(curve, key, id);
  // Two 256-bit numbers need at most 2 + 2 * (2 + 33) = 72 bytes of DER, so 80 are enough.
  unsigned char der[80];
  size_t length = sizeof(der);
  if (EVP_DigestSignInit_ex(c.md, nullptr, c.digest, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(c.md, der, &length, msg, n) != 1) {
    throw std::runtime_error("sign failed");
  }
  return fromDer(std::string(reinterpret_cast<const char*>(der), length));
}

bool verifyMessage(Curve curve, EVP_PKEY* key, const unsigned char* msg, size_t n,
                   const dev::utils::bytes<64>& rs, const std::string& id) {
  DigestContext c(curve, key, id);
  const std::string der = toDer(rs);
  // Only 1 means a valid signature. OpenSSL also returns 0 or negative values, and comparing with
  // 1 turns errors into false.
  return EVP_DigestVerifyInit_ex(c.md, nullptr, c.digest, nullptr, nullptr, key, nullptr) == 1 &&
         EVP_DigestVerify(c.md, reinterpret_cast<const unsigned char*>(der.data()), der.size(), msg,
                          n) == 1;
}

dev::utils::bytes<32> sm3(const std::string& data) {
  dev::utils::bytes<32> out;
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sm3(), nullptr);
  return out;
}

}  // namespace testsupport
