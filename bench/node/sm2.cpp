// SM2 and SM3 on the two libraries at hand, side by side: the SM2 key's own
// calls (Botan) next to OpenSSL 3 used the way a key caching its EVP_PKEY
// would use it. Same key, 32-byte hash and 13-byte message as the crypto
// group of the benchmark executable.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/classInstance.h"
#include "crypto/GKey.h"

namespace {

const char* const c_message = "Hello, world!";

// ---- OpenSSL

// The SM2 key pair of scalar k, built once.
EVP_PKEY* openSslKey(const dev::utils::bytes<32>& k) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM* d = BN_bin2bn(k.data(), 32, nullptr);
  EC_POINT* point = EC_POINT_new(group);
  // An uncompressed point takes 65 bytes: the format byte, then 32 bytes each for x and y.
  unsigned char sec1[65];
  EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr);
  EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, sec1, sizeof(sec1), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, sec1, sizeof(sec1));
  // The builder keeps only references to the pushed values until OSSL_PARAM_BLD_to_param copies
  // them, so d, sec1 and the strings must stay alive and unchanged up to that call.
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  EC_POINT_free(point);
  BN_free(d);
  EC_GROUP_free(group);
  return key;
}

const EVP_MD* sm3Md() {
  // Fetched on the first call and kept for the life of the process, so the timed loops pay for no
  // algorithm lookup after that.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  return md;
}

// A digest-sign or digest-verify context with the default identifier; the
// identifier's Z is computed by the library on every init.
struct OpenSslContext {
  explicit OpenSslContext(EVP_PKEY* key)
      : md(EVP_MD_CTX_new()), pkey(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)) {
    // The identifier enters Z, which is hashed ahead of the message, so it has to be set before
    // the digest-sign or digest-verify init that follows construction.
    EVP_PKEY_CTX_set1_id(pkey, dev::crypto::GKey::c_defaultId,
                         static_cast<int>(dev::crypto::GKey::c_defaultIdLength));
    // A key context attached this way stays the caller's: EVP_MD_CTX_free does not release it,
    // which is why the destructor frees both. Copying this struct would free them twice.
    EVP_MD_CTX_set_pkey_ctx(md, pkey);
  }
  ~OpenSslContext() {
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pkey);
  }
  EVP_MD_CTX* md;
  EVP_PKEY_CTX* pkey;
};

// Signs the 32 bytes of h as a message, so the library signs SM3(Z || h) rather than h itself.
// Each call builds its own context, and that cost is part of the time. Returns the DER length, or
// 0 on failure.
size_t openSslSign(EVP_PKEY* key, const dev::utils::bytes<32>& h, unsigned char der[72]) {
  OpenSslContext ctx(key);
  // On input the buffer's capacity, on output the bytes written. The largest case is 72: a 2-byte
  // sequence header plus two integers of 2 header bytes and up to 33 value bytes, the 33rd being a
  // zero that keeps a high top bit from reading as a sign.
  size_t length = 72;
  if (EVP_DigestSignInit(ctx.md, nullptr, sm3Md(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.md, der, &length, h.data(), h.size()) != 1) {
    return 0;
  }
  return length;
}

bool openSslVerify(EVP_PKEY* key, const dev::utils::bytes<32>& h, const unsigned char* der,
                   size_t length) {
  OpenSslContext ctx(key);
  // Only 1 means a valid signature; the calls can also return 0 or a negative value, so the
  // results are compared and not used as booleans.
  return EVP_DigestVerifyInit(ctx.md, nullptr, sm3Md(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.md, der, length, h.data(), h.size()) == 1;
}

dev::utils::bytes<32> benchmarkHash() {
  return dev::crypto::GKey::sm3(reinterpret_cast<const unsigned char*>(c_message),
                                std::strlen(c_message));
}

void sm2_sign_openssl(benchmark::State& state) {
  EVP_PKEY* key = openSslKey(dev::utils::bytes<32>(c_benchmarkPrivateKey));
  const dev::utils::bytes<32> h = benchmarkHash();
  unsigned char der[72];
  for (auto _ : state) benchmark::DoNotOptimize(openSslSign(key, h, der));
  // Checked once outside the loop, so that the check adds nothing to the timed calls.
  if (openSslSign(key, h, der) == 0) state.SkipWithError("signing failed");
  EVP_PKEY_free(key);
}

void sm2_verify_openssl(benchmark::State& state) {
  EVP_PKEY* key = openSslKey(dev::utils::bytes<32>(c_benchmarkPrivateKey));
  const dev::utils::bytes<32> h = benchmarkHash();
  unsigned char der[72];
  // DER signatures vary in length, so the length signing returned goes with the buffer to every
  // verification.
  const size_t length = openSslSign(key, h, der);
  for (auto _ : state) benchmark::DoNotOptimize(openSslVerify(key, h, der, length));
  if (!openSslVerify(key, h, der, length)) state.SkipWithError("verification failed");
  EVP_PKEY_free(key);
}

void sm3_openssl(benchmark::State& state) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  unsigned int size = 0;
  for (auto _ : state) {
    // The string is built inside the loop because sm3_botan also builds one per call; moving it
    // out would favour this row.
    const std::string m(c_message);
    // Init resets the one context, which is reused so that its allocation is not timed.
    EVP_DigestInit_ex2(ctx, sm3Md(), nullptr);
    EVP_DigestUpdate(ctx, m.data(), m.size());
    EVP_DigestFinal_ex(ctx, out, &size);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
}

// ---- Botan, through the SM2 key

void sm2_sign_botan(benchmark::State& state) {
  std::unique_ptr<dev::crypto::GKey> key(classInstance::gkeyInstance());
  const dev::utils::bytes<32> h = benchmarkHash();
  for (auto _ : state) benchmark::DoNotOptimize(key->sign(h));
  // A result equal to a default-constructed signature counts as a failed signing.
  if (key->sign(h) == dev::utils::bytes<64>()) state.SkipWithError("signing failed");
}

void sm2_verify_botan(benchmark::State& state) {
  std::unique_ptr<dev::crypto::GKey> key(classInstance::gkeyInstance());
  const dev::utils::bytes<32> h = benchmarkHash();
  const dev::utils::bytes<64> s = key->sign(h);
  for (auto _ : state) benchmark::DoNotOptimize(key->verify(s, h));
  if (!key->verify(s, h)) state.SkipWithError("verification failed");
}

// Against a public key given with the call: the library's per-key set-up
// (the public point's precomputation) is paid on every call.
void sm2_verifyExternal_botan(benchmark::State& state) {
  std::unique_ptr<dev::crypto::GKey> signer(classInstance::gkeyInstance());
  dev::crypto::GKey verifier;
  const dev::utils::bytes<32> h = benchmarkHash();
  const dev::utils::bytes<64> s = signer->sign(h);
  // A reference obtained from signer, which therefore has to outlive the loop.
  const dev::utils::bytes<64>& p = signer->getPublicKey();
  for (auto _ : state) benchmark::DoNotOptimize(verifier.verifyExternal(s, h, p));
  if (!verifier.verifyExternal(s, h, p)) state.SkipWithError("verification failed");
}

void sm3_botan(benchmark::State& state) {
  dev::crypto::GKey key;
  for (auto _ : state) benchmark::DoNotOptimize(key.hash(std::string(c_message)));
}

}  // namespace

BENCHMARK(sm2_sign_botan);
BENCHMARK(sm2_sign_openssl);
BENCHMARK(sm2_verify_botan);
BENCHMARK(sm2_verify_openssl);
BENCHMARK(sm2_verifyExternal_botan);
BENCHMARK(sm3_botan);
BENCHMARK(sm3_openssl);
