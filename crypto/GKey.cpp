#include "crypto/GKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "utils/utils.h"

namespace dev {
namespace crypto {

const char* const GKey::c_defaultId = "1234567812345678";

namespace {

// n - 2, the largest private scalar SM2 allows (1 + d must be invertible).
const uint8_t kLargestScalar[32] = {
    0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x72, 0x03, 0xdf, 0x6b, 0x21, 0xc6, 0x05, 0x2b, 0x53, 0xbb, 0xf4, 0x09, 0x39, 0xd5, 0x41, 0x21};

// The SM3 implementation, fetched once for the process.
const EVP_MD* sm3Digest() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  return md;
}

// The curve, built once for deriving public points.
const EC_GROUP* sm2Group() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  return group;
}

bool isZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

bool validScalar(const dev::utils::bytes<32>& k) {
  return !isZero(k.data(), 32) && std::memcmp(k.data(), kLargestScalar, 32) <= 0;
}

// k*G as X||Y; false when the library fails.
bool derivePoint(const dev::utils::bytes<32>& k, dev::utils::bytes<64>* out) {
  const EC_GROUP* group = sm2Group();
  BIGNUM* d = BN_secure_new();
  EC_POINT* point = EC_POINT_new(group);
  unsigned char sec1[65];
  bool ok = d != nullptr && point != nullptr && BN_bin2bn(k.data(), 32, d) != nullptr &&
            EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, sec1, sizeof(sec1),
                               nullptr) == sizeof(sec1);
  if (ok) std::memcpy(out->data(), sec1 + 1, 64);
  EC_POINT_free(point);
  BN_clear_free(d);
  return ok;
}

// A library key from the public point and, when given, the private scalar.
// Null when the point is not on the curve or the library fails.
EVP_PKEY* makeKey(const dev::utils::bytes<64>& publicPoint, const dev::utils::bytes<32>* scalar) {
  unsigned char sec1[65];
  sec1[0] = 0x04;
  std::memcpy(sec1 + 1, publicPoint.data(), 64);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  BIGNUM* d = scalar != nullptr ? BN_secure_new() : nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  bool ok =
      build != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, sec1, sizeof(sec1)) == 1;
  if (ok && scalar != nullptr) {
    ok = d != nullptr && BN_bin2bn(scalar->data(), 32, d) != nullptr &&
         OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d) == 1;
  }
  if (ok) ok = (params = OSSL_PARAM_BLD_to_param(build)) != nullptr;
  if (ok) ok = (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr)) != nullptr;
  if (ok) ok = EVP_PKEY_fromdata_init(ctx) == 1;
  if (ok) {
    const int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx, &key, selection, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_clear_free(d);
  return key;
}

// DER INTEGER of a 32-byte big-endian value: no leading zero bytes beyond
// one, and a zero byte in front when the top bit is set.
size_t derInteger(const uint8_t* v, uint8_t* out) {
  size_t start = 0;
  while (start < 31 && v[start] == 0) ++start;
  const size_t pad = (v[start] & 0x80) ? 1 : 0;
  const size_t length = 32 - start + pad;
  out[0] = 0x02;
  out[1] = static_cast<uint8_t>(length);
  if (pad) out[2] = 0x00;
  std::memcpy(out + 2 + pad, v + start, 32 - start);
  return 2 + length;
}

// r||s as the DER SEQUENCE of two INTEGERs (at most 72 bytes).
size_t toDer(const dev::utils::bytes<64>& rs, uint8_t out[72]) {
  uint8_t body[70];
  size_t length = derInteger(rs.data(), body);
  length += derInteger(rs.data() + 32, body + length);
  out[0] = 0x30;
  out[1] = static_cast<uint8_t>(length);
  std::memcpy(out + 2, body, length);
  return 2 + length;
}

// Reads one DER INTEGER of at most 32 significant bytes into a 32-byte
// big-endian value.
bool readDerInteger(const uint8_t*& p, const uint8_t* end, uint8_t* out) {
  if (end - p < 2 || p[0] != 0x02) return false;
  size_t length = p[1];
  p += 2;
  if (length == 0 || length > 33 || static_cast<size_t>(end - p) < length) return false;
  const uint8_t* v = p;
  p += length;
  if (length == 33) {
    if (v[0] != 0x00) return false;
    ++v;
    --length;
  }
  std::memset(out, 0, 32 - length);
  std::memcpy(out + 32 - length, v, length);
  return true;
}

bool fromDer(const uint8_t* der, size_t size, dev::utils::bytes<64>* rs) {
  const uint8_t* end = der + size;
  if (size < 2 || der[0] != 0x30 || der[1] != size - 2) return false;
  const uint8_t* p = der + 2;
  return readDerInteger(p, end, rs->data()) && readDerInteger(p, end, rs->data() + 32) && p == end;
}

// A digest-sign or digest-verify context over `key` with SM3 and the user
// identifier `id`.
class SignatureContext {
 public:
  SignatureContext(EVP_PKEY* key, const char* id, size_t idLength)
      : md_(EVP_MD_CTX_new()), pkey_(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)) {
    ok_ = md_ != nullptr && pkey_ != nullptr &&
          EVP_PKEY_CTX_set1_id(pkey_, id, static_cast<int>(idLength)) == 1;
    if (ok_) EVP_MD_CTX_set_pkey_ctx(md_, pkey_);
  }
  ~SignatureContext() {
    EVP_MD_CTX_free(md_);
    EVP_PKEY_CTX_free(pkey_);
  }
  SignatureContext(const SignatureContext&) = delete;
  SignatureContext& operator=(const SignatureContext&) = delete;

  bool ok() const { return ok_; }
  EVP_MD_CTX* md() { return md_; }

 private:
  EVP_MD_CTX* md_;
  EVP_PKEY_CTX* pkey_;
  bool ok_;
};

dev::utils::bytes<64> signWith(EVP_PKEY* key, const dev::utils::bytes<32>& hash, const char* id,
                               size_t idLength) {
  dev::utils::bytes<64> result;
  if (key == nullptr) return result;
  SignatureContext ctx(key, id, idLength);
  uint8_t der[72];
  size_t derLength = sizeof(der);
  if (!ctx.ok() || EVP_DigestSignInit(ctx.md(), nullptr, sm3Digest(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.md(), der, &derLength, hash.data(), hash.size()) != 1 ||
      !fromDer(der, derLength, &result)) {
    return dev::utils::bytes<64>();
  }
  return result;
}

bool verifyWith(EVP_PKEY* key, const dev::utils::bytes<64>& signature,
                const dev::utils::bytes<32>& hash, const char* id, size_t idLength) {
  if (key == nullptr) return false;
  uint8_t der[72];
  const size_t derLength = toDer(signature, der);
  SignatureContext ctx(key, id, idLength);
  return ctx.ok() && EVP_DigestVerifyInit(ctx.md(), nullptr, sm3Digest(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.md(), der, derLength, hash.data(), hash.size()) == 1;
}

}  // namespace

GKey::~GKey() { EVP_PKEY_free(libraryKey); }

bool GKey::randomInit() {
  dev::utils::bytes<32> k;
  do {
    if (RAND_priv_bytes(k.data(), static_cast<int>(k.size())) != 1) return false;
  } while (!validScalar(k));
  dev::utils::bytes<64> point;
  if (!derivePoint(k, &point)) return false;
  privateKey = k;
  publicKey = point;
  hasPrivateKey = true;
  rebuild();
  OPENSSL_cleanse(k.data(), k.size());
  return true;
}

void GKey::setPrivateKey(const dev::utils::bytes<32>& k) {
  dev::utils::bytes<64> point;
  if (!validScalar(k) || !derivePoint(k, &point)) return;
  privateKey = k;
  publicKey = point;
  hasPrivateKey = true;
  rebuild();
}

void GKey::setPublicKey(const dev::utils::bytes<64>& p) {
  publicKey = p;
  rebuild();
}

void GKey::rebuild() {
  EVP_PKEY_free(libraryKey);
  libraryKey = makeKey(publicKey, hasPrivateKey ? &privateKey : nullptr);
}

dev::utils::bytes<64> GKey::sign(const dev::utils::bytes<32>& hash) {
  return signWithId(hash, c_defaultId, c_defaultIdLength);
}

dev::utils::bytes<64> GKey::signWithId(const dev::utils::bytes<32>& hash, const char* id,
                                       size_t idLength) const {
  if (!hasPrivateKey) return dev::utils::bytes<64>();
  return signWith(libraryKey, hash, id, idLength);
}

bool GKey::verify(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash) {
  return verifyWith(libraryKey, signature, hash, c_defaultId, c_defaultIdLength);
}

bool GKey::verifyWithId(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                        const char* id, size_t idLength) const {
  return verifyWith(libraryKey, signature, hash, id, idLength);
}

bool GKey::verifyExternal(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                          const dev::utils::bytes<64>& p) {
  EVP_PKEY* key = makeKey(p, nullptr);
  const bool ok = verifyWith(key, signature, hash, c_defaultId, c_defaultIdLength);
  EVP_PKEY_free(key);
  return ok;
}

dev::utils::bytes<32> GKey::hash(const unsigned char* data, size_t length) {
  return sm3(data, length);
}

dev::utils::bytes<32> GKey::sm3(const unsigned char* data, size_t length) {
  // One digest context per thread, reused: cheaper than a fresh one per call.
  struct Context {
    Context() : md(EVP_MD_CTX_new()) {}
    ~Context() { EVP_MD_CTX_free(md); }
    EVP_MD_CTX* md;
  };
  thread_local Context context;
  dev::utils::bytes<32> result;
  unsigned int size = 0;
  if (context.md == nullptr || EVP_DigestInit_ex2(context.md, sm3Digest(), nullptr) != 1 ||
      EVP_DigestUpdate(context.md, data, length) != 1 ||
      EVP_DigestFinal_ex(context.md, result.data(), &size) != 1) {
    return dev::utils::bytes<32>();
  }
  return result;
}

}  // namespace crypto
}  // namespace dev
