#include "crypto/KeyFace.h"

#include "utils/utils.h"

namespace dev {
namespace crypto {

bool KeyFace::privateKeyToFile(const boost::filesystem::path& path) {
  return dev::utils::writePrivateFile(path, getPrivateKey().toString(false));
}

bool KeyFace::publicKeyToFile(const boost::filesystem::path& path) {
  return dev::utils::writeFile(path, getPublicKey().toString(false));
}

bool KeyFace::saveToFile(const boost::filesystem::path& directory) {
  if (!privateKeyToFile(directory / "private_key.pem")) return false;
  return publicKeyToFile(directory / "public_key.pem");
}

}  // namespace crypto
}  // namespace dev
