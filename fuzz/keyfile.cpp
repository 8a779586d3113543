// Key files as a user or another program may leave them: the input is written
// to a file and read as a hex key file by each software key and as a PEM
// private and public key file. A hex key file never throws and never changes
// a key into something other than what setPrivateKey makes of the text; a PEM
// file is read or refused with the toolkit's own exceptions, and a key read
// from it writes back to a file that reads back to the same key.
#include <cryptopp/cryptlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "crypto/GKey.h"
#include "crypto/Key.h"
#include "crypto/SKey.h"
#include "crypto/cryptopp/ecc.h"
#include "utils/utils.h"

namespace {

// The key writers fsync every file they save; on a memory file system that
// costs nothing, so the scratch files live there when the machine has one.
const std::string& scratch() {
  static const std::string path =
      std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_keyfile_" +
      std::to_string(::getpid());
  return path;
}

template <class K>
void hexKeyFile(const std::string& content) {
  K fromFile;
  fromFile.fileToPrivateKey(scratch());
  K direct;
  if (!content.empty()) direct.setPrivateKey(dev::utils::bytes<32>(content));
  if (fromFile.getPrivateKey() != direct.getPrivateKey()) std::abort();
  if (fromFile.getPublicKey() != direct.getPublicKey()) std::abort();
}

template <class K, class Read, class Write, class Hex>
void pemKeyFile(Read read, Write write, Hex hex) {
  K key;
  try {
    key = read(scratch());
  } catch (const CryptoPP::Exception&) {
    return;
  } catch (const std::out_of_range&) {
    return;
  }
  std::string text;
  try {
    text = hex(key);
  } catch (const std::out_of_range&) {
    return;  // a key too short to have a fixed-width hex form
  }
  const std::string again = scratch() + ".again";
  if (!write(key, again)) std::abort();
  if (hex(read(again)) != text) std::abort();
  ::unlink(again.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  if (!dev::utils::writeFile(scratch(), content)) std::abort();
  hexKeyFile<dev::crypto::SKey>(content);
  hexKeyFile<dev::crypto::Key>(content);
  hexKeyFile<dev::crypto::GKey>(content);
  pemKeyFile<dev::crypto::PrivateKey>(
      [](const std::string& f) { return dev::crypto::fileToPrivateKey(f); },
      [](const dev::crypto::PrivateKey& k, const std::string& f) {
        return dev::crypto::privateKeyToFile(k, f);
      },
      [](const dev::crypto::PrivateKey& k) { return dev::crypto::privateKeyHex(k); });
  pemKeyFile<dev::crypto::PublicKey>(
      [](const std::string& f) { return dev::crypto::fileToPublicKey(f); },
      [](const dev::crypto::PublicKey& k, const std::string& f) {
        return dev::crypto::publicKeyToFile(k, f);
      },
      [](const dev::crypto::PublicKey& k) { return dev::crypto::publicKeyHex(k); });
  return 0;
}
