// The card-backed key: SM2 signatures made and checked by the crypto card
// with the key in one of its numbered slots, and the SM3 hash computed by the
// card. Layouts as every SM2 key here: signatures r then s and public keys X
// then Y, 32 bytes each, big-endian.
//
// The key pair held in privateKey/publicKey (set, loaded or generated) and
// the card key in slot keyIndex are separate: sign and verify use the slot,
// getPublicKey returns the field, and only storageKeyToCard moves the pair
// into the card. verifyExternal checks a foreign public key in software with
// the default SM2 identifier, as the software SM2 key does.
//
// The key logs in once, when it is made, and logs out when it ends. It owns
// the card it made itself; a card handed in stays the caller's and must
// outlive the key.
//
// Thread-safety: sign, verify and hash may run from several threads (the
// card serialises them); calls that change the key pair may not run
// concurrently with any other use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/GKey.h"
#include "crypto/KeyFace.h"
#include "crypto/qe_crypto_card/qe_crypto_card.h"

namespace dev {
namespace crypto {

class LKey : public KeyFace {
 public:
  LKey(const std::string& devicePath, const std::string& user, const std::string& pin,
       const int& keyIndex);
  LKey(qe_crypto_card* card, const std::string& user, const std::string& pin, const int& keyIndex);
  LKey(const std::string& directory, const std::string& prefix, const std::string& user,
       const std::string& pin, const int& keyIndex);
  ~LKey() override;

  // Has the card make a key pair and holds it (the card does not keep it);
  // false when the card gives none.
  bool randomInit() override;
  // Stores the value; nothing is derived and the card is not contacted.
  void setPrivateKey(const dev::utils::bytes<32>& key) override;
  void setPublicKey(const dev::utils::bytes<64>& key) override;
  // The card's SM2 signature of h with the slot key; 64 zero bytes when the
  // exchange fails.
  dev::utils::bytes<64> sign(const dev::utils::bytes<32>& hash) override;
  // The card's check of the signature against the slot key.
  bool verify(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash) override;
  // SM2 verification against p in software, default identifier.
  bool verifyExternal(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                      const dev::utils::bytes<64>& p) override;
  using KeyFace::hash;
  // The card's SM3; 32 zero bytes when the exchange fails.
  dev::utils::bytes<32> hash(const unsigned char* data, size_t length) override;
  // Hex text as privateKeyToFile writes it; an empty or missing file
  // changes nothing.
  void fileToPrivateKey(const boost::filesystem::path& path) override;

  // Stores the held pair in a free slot of the card. The first four bytes of
  // the answer, little-endian; c_cardNotEnoughKeySpace when the card is full
  // (also printed on standard error); c_storageFailed when the exchange
  // fails.
  uint32_t storageKeyToCard() const;
  static constexpr uint32_t c_storageFailed = 0xffffffff;

  // SM3 through the key's card and login.
  static dev::utils::bytes<32> sm3(const LKey* key, const unsigned char* data, size_t length);

  bool loggedIn() const { return !m_loginHandle.empty(); }
  qe_crypto_card* getCard() const { return m_card; }

 private:
  void login(const std::string& user, const std::string& pin);

  std::unique_ptr<qe_crypto_card> m_ownCard;
  qe_crypto_card* m_card;
  CardBytes m_loginHandle;
  int32_t m_keyIndex;
  CardBytes m_privateKeyRaw;
  CardBytes m_publicKeyRaw;
  // Verifies foreign signatures; holds no key of its own.
  GKey m_software;
};

}  // namespace crypto
}  // namespace dev
