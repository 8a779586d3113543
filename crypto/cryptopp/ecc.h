// A small toolkit over Crypto++ for ECDSA and ECIES on NIST P-256 (secp256r1)
// with SHA-256: key generation, hex forms of keys, PEM-armoured key files,
// signing and verifying messages, and encryption.
//
// Hex forms: a private key is its exponent as 64 lower-case hex digits, a
// public key X then Y as 128; both are read back by putting the fixed DER
// prefix of the key type in front and loading the DER.
//
// Key files: the DER form in Base64 lines of at most 72 characters between
// "-----BEGIN ECD PRIVATE KEY-----" / "-----END ECD PRIVATE KEY-----" (or
// PUBLIC), every line ended by a line feed. Private key files are created
// readable by the owner only. A file that cannot be opened (or read) is
// fatal. Files are replaced as a whole (written beside the old one, synced,
// renamed over it), so a write that fails leaves the old file as it was.
//
// Functions that need randomness use a generator of their own; none shares
// state with another.
#pragma once

#include <cryptopp/eccrypto.h>
#include <cryptopp/sha.h>

#include <string>

namespace dev {
namespace crypto {

using PrivateKey = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA256>::PrivateKey;
using PublicKey = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA256>::PublicKey;

// DER that comes before the 32-byte exponent of a saved private key
// (PKCS#8, prime256v1) and before X then Y of a saved public key (X.509).
extern const char* const c_privateKeyDerPrefix;
extern const char* const c_publicKeyDerPrefix;

// A new random private key on secp256r1.
PrivateKey initPrivateKey();
PublicKey getPublicKey(const PrivateKey& privateKey);

// 64 and 128 lower-case hex digits.
std::string privateKeyHex(const PrivateKey& privateKey);
std::string publicKeyHex(const PublicKey& publicKey);
// Throw Crypto++'s decoding exceptions (CryptoPP::Exception) for text that
// does not make a key encoding.
PrivateKey hexToPrivateKey(const std::string& hex);
PublicKey hexToPublicKey(const std::string& hex);

// PEM key files; true once written and synced, false with an ERROR line when
// writing fails.
[[nodiscard]] bool privateKeyToFile(const PrivateKey& privateKey, const std::string& filename);
[[nodiscard]] bool publicKeyToFile(const PublicKey& publicKey, const std::string& filename);
// Writes pem unchanged, replacing the file as a whole.
[[nodiscard]] bool savePEMToFile(const std::string& pem, const std::string& filename);
std::string readPEMFromFile(const std::string& filename);
// Read the files written above; they rely on the exact armour lengths.
// Throw std::out_of_range for content shorter than the opening line and
// a CryptoPP::Exception for a body that is no key.
PrivateKey fileToPrivateKey(const std::string& filename);
PublicKey fileToPublicKey(const std::string& filename);

// Hex digits to bytes and bytes to lower-case hex digits.
std::string fromHex(const std::string& hex);
std::string toHex(const std::string& bytes);

// ECDSA signature of the message (hashed with SHA-256): r then s, 32 bytes
// each, big-endian; random nonce.
std::string sign(const PrivateKey& privateKey, const std::string& message);
std::string signToHex(const PrivateKey& privateKey, const std::string& message);
// False for a wrong or malformed signature.
bool verify(const PublicKey& publicKey, const std::string& signature, const std::string& message);
bool verifyFromHex(const PublicKey& publicKey, const std::string& signatureHex,
                   const std::string& message);

// ECIES (SHA-1, DHAES mode): the ephemeral point (65 bytes), the plaintext
// XOR-encrypted and a 20-byte HMAC-SHA1 tag, so 85 bytes more than the
// plaintext. decrypt throws CryptoPP::Exception for a ciphertext whose tag
// does not match.
std::string encrypt(const PublicKey& publicKey, const std::string& plaintext);
std::string encryptToHex(const PublicKey& publicKey, const std::string& plaintext);
std::string decrypt(const PrivateKey& privateKey, const std::string& ciphertext);
std::string decryptFromHex(const PrivateKey& privateKey, const std::string& hexCiphertext);

}  // namespace crypto
}  // namespace dev
