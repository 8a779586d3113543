// The key interface through which every component hashes, signs and
// verifies. The implementation a node is built with fixes the hash, the
// signature scheme and the byte layout of public keys and signatures.
//
// Keys never throw on bad key material: operations report false or return
// all-zero values. Each implementation states in its header which calls may
// run concurrently on one object.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <string>

#include "utils/bytes.h"

namespace dev {
namespace crypto {

class KeyFace {
 public:
  KeyFace() = default;
  KeyFace(const KeyFace&) = delete;
  KeyFace& operator=(const KeyFace&) = delete;
  virtual ~KeyFace() = default;

  // Makes sure the object holds a valid key pair.
  virtual bool randomInit() = 0;
  virtual void setPrivateKey(const dev::utils::bytes<32>& key) = 0;
  virtual void setPublicKey(const dev::utils::bytes<64>& key) = 0;
  virtual const dev::utils::bytes<32>& getPrivateKey() { return privateKey; }
  virtual const dev::utils::bytes<64>& getPublicKey() { return publicKey; }
  // Writes the 64 hex digits of the private key (readable by the owner
  // only). The file is replaced as a whole: a failed write (false, with an
  // ERROR line) leaves the key that was there.
  [[nodiscard]] virtual bool privateKeyToFile(const boost::filesystem::path& path);
  // Writes the 128 hex digits of the public key, replaced as a whole.
  [[nodiscard]] virtual bool publicKeyToFile(const boost::filesystem::path& path);
  virtual dev::utils::bytes<64> sign(const dev::utils::bytes<32>& hash) = 0;
  [[nodiscard]] virtual bool verify(const dev::utils::bytes<64>& signature,
                                    const dev::utils::bytes<32>& hash) = 0;
  [[nodiscard]] virtual bool verifyExternal(const dev::utils::bytes<64>& signature,
                                            const dev::utils::bytes<32>& hash,
                                            const dev::utils::bytes<64>& publicKey) = 0;
  virtual dev::utils::bytes<32> hash(const std::string& data) {
    return hash(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  virtual dev::utils::bytes<32> hash(const unsigned char* data, size_t length) = 0;
  // private_key.pem, then (only if that worked) public_key.pem, in an
  // existing directory; both hold hex text.
  [[nodiscard]] virtual bool saveToFile(const boost::filesystem::path& directory);
  // Reads hex text as privateKeyToFile writes it and hands it to
  // setPrivateKey; a file that is empty, missing or unreadable (a directory)
  // changes nothing.
  virtual void fileToPrivateKey(const boost::filesystem::path& path);

 protected:
  dev::utils::bytes<32> privateKey;
  dev::utils::bytes<64> publicKey;
};

}  // namespace crypto
}  // namespace dev
