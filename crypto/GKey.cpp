#include "crypto/GKey.h"

#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/hash.h>
#include <botan/pubkey.h>
#include <botan/sm2.h>
#include <botan/system_rng.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "utils/utils.h"

namespace dev {
namespace crypto {

const char* const GKey::c_defaultId = "1234567812345678";

namespace {

// n - 2, the largest private scalar SM2 allows (1 + d must be invertible).
const uint8_t c_largestScalar[32] = {
    0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x72, 0x03, 0xdf, 0x6b, 0x21, 0xc6, 0x05, 0x2b, 0x53, 0xbb, 0xf4, 0x09, 0x39, 0xd5, 0x41, 0x21};

// The longest identifier whose bit length fits the 16-bit ENTL field of Z.
constexpr size_t c_longestId = 8191;

// The signer and verifier are given the digest SM3(Z || h) itself: Z is
// computed here (once per key for the default identifier), so one signer
// serves every identifier and any identifier bytes can be used.
const char* const c_digestGiven = ",Raw";

const Botan::EC_Group& sm2Group() {
  static const Botan::EC_Group group("sm2p256v1");
  return group;
}

// a, b, xG, yG of the curve, 32 bytes each: the part of Z's input between
// the identifier and the public key.
const std::array<uint8_t, 128>& curveBlock() {
  static const std::array<uint8_t, 128> block = [] {
    std::array<uint8_t, 128> b{};
    const Botan::EC_Group& group = sm2Group();
    Botan::BigInt::encode_1363(b.data(), 32, group.get_a());
    Botan::BigInt::encode_1363(b.data() + 32, 32, group.get_b());
    Botan::BigInt::encode_1363(b.data() + 64, 32, group.get_g_x());
    Botan::BigInt::encode_1363(b.data() + 96, 32, group.get_g_y());
    return b;
  }();
  return block;
}

// An SM3 object per thread, reused: cheaper than a new one per call.
Botan::HashFunction& threadSm3() {
  thread_local std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create("SM3");
  if (!hash) throw std::runtime_error("SM3 unavailable");
  return *hash;
}

using Digest = std::array<uint8_t, 32>;

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), ENTL the bit length
// of the identifier as two bytes, big-endian. The caller checks idLength.
Digest identityHash(const char* id, size_t idLength, const dev::utils::bytes<64>& publicKey) {
  Botan::HashFunction& sm3 = threadSm3();
  const size_t bits = idLength * 8;
  const uint8_t entl[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  sm3.update(entl, 2);
  sm3.update(reinterpret_cast<const uint8_t*>(id), idLength);
  sm3.update(curveBlock().data(), curveBlock().size());
  sm3.update(publicKey.data(), publicKey.size());
  Digest z;
  sm3.final(z.data());
  return z;
}

// The digest SM2 signs: SM3(Z || h).
Digest messageDigest(const Digest& z, const dev::utils::bytes<32>& h) {
  Botan::HashFunction& sm3 = threadSm3();
  sm3.update(z.data(), z.size());
  sm3.update(h.data(), h.size());
  Digest e;
  sm3.final(e.data());
  return e;
}

bool validScalar(const dev::utils::bytes<32>& k) {
  uint8_t any = 0;
  for (uint8_t b : k) any |= b;
  return any != 0 && std::memcmp(k.data(), c_largestScalar, 32) <= 0;
}

// The public key as a point of the curve; null when X or Y is not below p or
// the point is not on the curve.
std::unique_ptr<Botan::SM2_PublicKey> publicKeyOf(const dev::utils::bytes<64>& p) {
  const Botan::EC_Group& group = sm2Group();
  const Botan::BigInt x(p.data(), 32);
  const Botan::BigInt y(p.data() + 32, 32);
  if (x >= group.get_p() || y >= group.get_p()) return nullptr;
  Botan::PointGFp point = group.point(x, y);
  if (!point.on_the_curve()) return nullptr;
  return std::make_unique<Botan::SM2_PublicKey>(group, point);
}

}  // namespace

// The library objects of a key. The private side depends only on the
// scalar, the public side only on the public key bytes.
struct GKey::Library {
  // Null without a private key.
  std::unique_ptr<Botan::SM2_PrivateKey> privateKey;
  std::unique_ptr<Botan::PK_Signer> signer;
  std::mutex signerMutex;
  // The default identifier's Z for the public key held.
  Digest defaultZ{};
  // Null when the public key is not on the curve.
  std::unique_ptr<Botan::SM2_PublicKey> publicKey;
  std::unique_ptr<Botan::PK_Verifier> verifier;
  std::mutex verifierMutex;

  // Builds the public side for p; without a verifier when p is off the curve.
  void setPublic(const dev::utils::bytes<64>& p) {
    verifier.reset();
    publicKey.reset();
    try {
      defaultZ = identityHash(GKey::c_defaultId, GKey::c_defaultIdLength, p);
      publicKey = publicKeyOf(p);
      if (publicKey) verifier = std::make_unique<Botan::PK_Verifier>(*publicKey, c_digestGiven);
    } catch (...) {
      verifier.reset();
    }
  }

  // Signs e with the held scalar; zeros when there is none or it fails.
  dev::utils::bytes<64> signDigest(const Digest& e) {
    dev::utils::bytes<64> result;
    std::lock_guard<std::mutex> lock(signerMutex);
    if (!signer) return result;
    const std::vector<uint8_t> signature =
        signer->sign_message(e.data(), e.size(), Botan::system_rng());
    if (signature.size() == result.size()) {
      std::memcpy(result.data(), signature.data(), result.size());
    }
    return result;
  }

  bool verifyDigest(const dev::utils::bytes<64>& signature, const Digest& e) {
    std::lock_guard<std::mutex> lock(verifierMutex);
    return verifier &&
           verifier->verify_message(e.data(), e.size(), signature.data(), signature.size());
  }
};

GKey::GKey() : m_library(std::make_unique<Library>()) {}

GKey::~GKey() = default;

bool GKey::randomInit() {
  dev::utils::bytes<32> k;
  try {
    do {
      Botan::system_rng().randomize(k.data(), k.size());
    } while (!validScalar(k));
  } catch (...) {
    return false;
  }
  setPrivateKey(k);
  return m_hasPrivateKey && privateKey == k;
}

void GKey::setPrivateKey(const dev::utils::bytes<32>& k) {
  if (!validScalar(k)) return;
  std::unique_ptr<Botan::SM2_PrivateKey> key;
  std::unique_ptr<Botan::PK_Signer> signer;
  dev::utils::bytes<64> p;
  try {
    // The library computes the public point and (1 + d)^-1 once here.
    key = std::make_unique<Botan::SM2_PrivateKey>(Botan::system_rng(), sm2Group(),
                                                  Botan::BigInt(k.data(), k.size()));
    const Botan::PointGFp& point = key->public_point();
    Botan::BigInt::encode_1363(p.data(), 32, point.get_affine_x());
    Botan::BigInt::encode_1363(p.data() + 32, 32, point.get_affine_y());
    signer = std::make_unique<Botan::PK_Signer>(*key, Botan::system_rng(), c_digestGiven);
  } catch (...) {
    return;
  }
  Library& lib = *m_library;
  lib.signer = std::move(signer);
  lib.privateKey = std::move(key);
  privateKey = k;
  publicKey = p;
  m_hasPrivateKey = true;
  lib.setPublic(publicKey);
}

void GKey::setPublicKey(const dev::utils::bytes<64>& p) {
  publicKey = p;
  m_library->setPublic(publicKey);
}

dev::utils::bytes<64> GKey::sign(const dev::utils::bytes<32>& hash) {
  if (!m_library->verifier) return dev::utils::bytes<64>();
  try {
    return m_library->signDigest(messageDigest(m_library->defaultZ, hash));
  } catch (...) {
    return dev::utils::bytes<64>();
  }
}

dev::utils::bytes<64> GKey::signWithId(const dev::utils::bytes<32>& hash, const char* id,
                                       size_t idLength) const {
  if (!m_library->verifier || idLength > c_longestId) return dev::utils::bytes<64>();
  try {
    return m_library->signDigest(messageDigest(identityHash(id, idLength, publicKey), hash));
  } catch (...) {
    return dev::utils::bytes<64>();
  }
}

bool GKey::verify(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash) {
  try {
    return m_library->verifyDigest(signature, messageDigest(m_library->defaultZ, hash));
  } catch (...) {
    return false;
  }
}

bool GKey::verifyWithId(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                        const char* id, size_t idLength) const {
  if (idLength > c_longestId) return false;
  try {
    return m_library->verifyDigest(signature,
                                   messageDigest(identityHash(id, idLength, publicKey), hash));
  } catch (...) {
    return false;
  }
}

bool GKey::verifyExternal(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                          const dev::utils::bytes<64>& p) {
  try {
    std::unique_ptr<Botan::SM2_PublicKey> key = publicKeyOf(p);
    if (!key) return false;
    Botan::PK_Verifier verifier(*key, c_digestGiven);
    const Digest e = messageDigest(identityHash(c_defaultId, c_defaultIdLength, p), hash);
    return verifier.verify_message(e.data(), e.size(), signature.data(), signature.size());
  } catch (...) {
    return false;
  }
}

dev::utils::bytes<32> GKey::hash(const unsigned char* data, size_t length) {
  return sm3(data, length);
}

dev::utils::bytes<32> GKey::sm3(const unsigned char* data, size_t length) {
  dev::utils::bytes<32> result;
  try {
    Botan::HashFunction& hash = threadSm3();
    hash.update(data, length);
    hash.final(result.data());
  } catch (...) {
    return dev::utils::bytes<32>();
  }
  return result;
}

}  // namespace crypto
}  // namespace dev
