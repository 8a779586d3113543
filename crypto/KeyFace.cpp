/*
 * Saves both keys as hex text but loads only the private one, relying on the concrete class's
 * setPrivateKey to derive the public half.
 */
#include "crypto/KeyFace.h"

#include <glog/logging.h>

#include "utils/utils.h"

namespace dev {
namespace crypto {

bool KeyFace::privateKeyToFile(const boost::filesystem::path& path) {
  return dev::utils::writePrivateFile(path, getPrivateKey().toString(false));
}

bool KeyFace::publicKeyToFile(const boost::filesystem::path& path) {
  switch (dev::utils::replaceFile(path, getPublicKey().toString(false), 0666)) {
    case dev::utils::FileWrite::c_written:
      return true;
    case dev::utils::FileWrite::c_notOpened:
      LOG(ERROR) << "Unable to open file: " << path;
      return false;
    case dev::utils::FileWrite::c_failed:
      return false;
  }
  // Reached only for a value outside the cases above, which counts as failure.
  return false;
}

void KeyFace::fileToPrivateKey(const boost::filesystem::path& path) {
  const std::string content = dev::utils::readFile(path);
  // Without this return, a missing file would replace the key already held.
  if (content.empty()) return;
  setPrivateKey(dev::utils::bytes<32>(content));
}

bool KeyFace::saveToFile(const boost::filesystem::path& directory) {
  // If the second write fails, the new private key file stays beside the old public one.
  if (!privateKeyToFile(directory / "private_key.pem")) return false;
  return publicKeyToFile(directory / "public_key.pem");
}

}  // namespace crypto
}  // namespace dev
