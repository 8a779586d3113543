#include "crypto/cryptopp/ecc.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <glog/logging.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "utils/utils.h"

namespace dev {
namespace crypto {

const char* const c_privateKeyDerPrefix =
    "3041020100301306072A8648CE3D020106082A8648CE3D030107042730250201010420";
const char* const c_publicKeyDerPrefix = "3059301306072A8648CE3D020106082A8648CE3D03010703420004";

namespace {

const char* const c_privateBegin = "-----BEGIN ECD PRIVATE KEY-----\n";
const char* const c_privateEnd = "-----END ECD PRIVATE KEY-----\n";
const char* const c_publicBegin = "-----BEGIN ECD PUBLIC KEY-----\n";
const char* const c_publicEnd = "-----END ECD PUBLIC KEY-----\n";

using Signer = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA256>::Signer;
using Verifier = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA256>::Verifier;

template <class K>
std::string savedDer(const K& key) {
  std::string der;
  CryptoPP::StringSink sink(der);
  key.Save(sink);
  return der;
}

// The last `digits` hex digits of the key's saved DER.
template <class K>
std::string lastHexDigits(const K& key, size_t digits) {
  const std::string hex = toHex(savedDer(key));
  if (hex.size() < digits) throw std::out_of_range("saved key encoding too short");
  return hex.substr(hex.size() - digits);
}

template <class K>
K loadFromHex(const char* prefix, const std::string& hex) {
  const std::string der = fromHex(std::string(prefix) + hex);
  CryptoPP::StringSource source(der, true);
  K key;
  key.Load(source);
  return key;
}

template <class K>
std::string pemOf(const K& key, const char* begin, const char* end) {
  std::string body;
  CryptoPP::StringSource(savedDer(key), true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body), true, 72));
  return begin + body + end;
}

template <class K>
K loadFromPem(const std::string& filename, size_t beginLength, size_t endLength) {
  const std::string pem = readPEMFromFile(filename);
  // Throws std::out_of_range when the content is shorter than the opening
  // line; runs to the end when it is shorter than both lines.
  const size_t bodyLength = pem.size() >= beginLength + endLength
                                ? pem.size() - beginLength - endLength
                                : std::string::npos;
  const std::string body = pem.substr(beginLength, bodyLength);
  std::string der;
  CryptoPP::StringSource(body, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
  CryptoPP::StringSource source(der, true);
  K key;
  key.Load(source);
  return key;
}

[[noreturn]] void cannotOpen(const std::string& filename) {
  const int error = errno;
  LOG(FATAL) << "无法打开文件：" << filename << ", Error: " << std::strerror(error);
  abort();  // not reached: FATAL ends the process
}

// Replaces filename as a whole with content, created with the given
// permissions; ends the process when the file cannot be created and returns
// false (with an ERROR line) when writing it fails, the old file then intact.
bool writeWithMode(const std::string& content, const std::string& filename, mode_t mode) {
  switch (dev::utils::replaceFile(filename, content, mode)) {
    case dev::utils::FileWrite::c_written:
      return true;
    case dev::utils::FileWrite::c_notOpened:
      cannotOpen(filename);
    case dev::utils::FileWrite::c_failed:
      return false;
  }
  return false;
}

}  // namespace

PrivateKey initPrivateKey() {
  CryptoPP::AutoSeededRandomPool rng;
  PrivateKey key;
  key.Initialize(rng, CryptoPP::ASN1::secp256r1());
  return key;
}

PublicKey getPublicKey(const PrivateKey& privateKey) {
  PublicKey key;
  privateKey.MakePublicKey(key);
  return key;
}

std::string privateKeyHex(const PrivateKey& privateKey) { return lastHexDigits(privateKey, 64); }

std::string publicKeyHex(const PublicKey& publicKey) { return lastHexDigits(publicKey, 128); }

PrivateKey hexToPrivateKey(const std::string& hex) {
  return loadFromHex<PrivateKey>(c_privateKeyDerPrefix, hex);
}

PublicKey hexToPublicKey(const std::string& hex) {
  return loadFromHex<PublicKey>(c_publicKeyDerPrefix, hex);
}

bool privateKeyToFile(const PrivateKey& privateKey, const std::string& filename) {
  // Same bytes as savePEMToFile, but readable by the owner only.
  return writeWithMode(pemOf(privateKey, c_privateBegin, c_privateEnd), filename,
                       S_IRUSR | S_IWUSR);
}

bool publicKeyToFile(const PublicKey& publicKey, const std::string& filename) {
  return savePEMToFile(pemOf(publicKey, c_publicBegin, c_publicEnd), filename);
}

bool savePEMToFile(const std::string& pem, const std::string& filename) {
  return writeWithMode(pem, filename, 0666);
}

std::string readPEMFromFile(const std::string& filename) {
  std::string pem;
  if (!dev::utils::tryReadFile(filename, pem)) cannotOpen(filename);
  return pem;
}

PrivateKey fileToPrivateKey(const std::string& filename) {
  return loadFromPem<PrivateKey>(filename, std::strlen(c_privateBegin), std::strlen(c_privateEnd));
}

PublicKey fileToPublicKey(const std::string& filename) {
  return loadFromPem<PublicKey>(filename, std::strlen(c_publicBegin), std::strlen(c_publicEnd));
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  CryptoPP::StringSource(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
  return bytes;
}

std::string toHex(const std::string& bytes) {
  std::string hex(bytes.size() * 2, '0');
  dev::utils::writeHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &hex[0]);
  return hex;
}

std::string sign(const PrivateKey& privateKey, const std::string& message) {
  CryptoPP::AutoSeededRandomPool rng;
  Signer signer(privateKey);
  std::string signature;
  CryptoPP::StringSource(
      message, true,
      new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature), false));
  return signature;
}

std::string signToHex(const PrivateKey& privateKey, const std::string& message) {
  return toHex(sign(privateKey, message));
}

bool verify(const PublicKey& publicKey, const std::string& signature, const std::string& message) {
  try {
    Verifier verifier(publicKey);
    bool result = false;
    CryptoPP::StringSource(
        signature + message, true,
        new CryptoPP::SignatureVerificationFilter(
            verifier,
            new CryptoPP::ArraySink(reinterpret_cast<CryptoPP::byte*>(&result), sizeof(result)),
            CryptoPP::SignatureVerificationFilter::SIGNATURE_AT_BEGIN |
                CryptoPP::SignatureVerificationFilter::PUT_RESULT));
    return result;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

bool verifyFromHex(const PublicKey& publicKey, const std::string& signatureHex,
                   const std::string& message) {
  return verify(publicKey, fromHex(signatureHex), message);
}

std::string encrypt(const PublicKey& publicKey, const std::string& plaintext) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::ECIES<CryptoPP::ECP>::Encryptor encryptor(publicKey);
  std::string ciphertext;
  CryptoPP::StringSource(
      plaintext, true,
      new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(ciphertext)));
  return ciphertext;
}

std::string encryptToHex(const PublicKey& publicKey, const std::string& plaintext) {
  return toHex(encrypt(publicKey, plaintext));
}

std::string decrypt(const PrivateKey& privateKey, const std::string& ciphertext) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::ECIES<CryptoPP::ECP>::Decryptor decryptor(privateKey);
  std::string plaintext;
  CryptoPP::StringSource(
      ciphertext, true,
      new CryptoPP::PK_DecryptorFilter(rng, decryptor, new CryptoPP::StringSink(plaintext)));
  return plaintext;
}

std::string decryptFromHex(const PrivateKey& privateKey, const std::string& hexCiphertext) {
  return decrypt(privateKey, fromHex(hexCiphertext));
}

}  // namespace crypto
}  // namespace dev
