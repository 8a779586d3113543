// Every card command and the card-backed key end to end against the emulated
// card, each result checked with OpenSSL or the software SM2 key.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/GKey.h"
#include "crypto/qe_crypto_card/qe_key.h"
#include "tests/crypto/OpenSsl.h"
#include "tests/crypto_card/Emulated.h"
#include "tests/crypto_card/Hex.h"

namespace {

using dev::crypto::CardBytes;
using dev::crypto::GKey;
using dev::crypto::LKey;
using dev::crypto::qe_crypto_card;
using dev::utils::bytes;
using std::chrono::milliseconds;
using testsupport::Curve;
using testsupport::Emulated;
using testsupport::hexOf;
using testsupport::PKey;

const char* const c_scalar = "1f2e3d4c5b6a798897a6b5c4d3e2f100112233445566778899aabbccddeeff01";

class CardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emulated.emulator.preloadKey(0, bytes<32>(c_scalar).data()));
    card = std::make_unique<qe_crypto_card>(
        emulated.emulator.devicePath(),
        dev::crypto::qe_LinkTimeouts{milliseconds(2000), milliseconds(1000), milliseconds(200)});
  }

  // The SM2 public key of c_scalar, derived by OpenSSL.
  static bytes<64> slotPublicKey() {
    PKey key(testsupport::privateKeyFromScalar(Curve::SM2, bytes<32>(c_scalar)));
    return testsupport::publicXY(key.key);
  }

  Emulated emulated{cardemu::Options{"admin", "123456", "", "ttyUSB", 2, false}};
  std::unique_ptr<qe_crypto_card> card;
};

TEST_F(CardCommands, LoginLogoutAndRequestsAfterLogout) {
  const CardBytes handle = card->cc_login("admin", "123456");
  ASSERT_EQ(handle.size(), 8u);
  EXPECT_EQ(emulated.emulator.liveHandles(), 1u);
  const CardBytes info = card->cc_get_device_info(handle);
  ASSERT_EQ(info.size(), 80u);
  EXPECT_EQ(std::string(info.begin(), info.begin() + 20), "Emulated crypto card");
  EXPECT_TRUE(card->cc_logout(handle));
  EXPECT_EQ(emulated.emulator.liveHandles(), 0u);
  testing::internal::CaptureStderr();
  const bytes<32> h;
  EXPECT_TRUE(card->cc_sm2_internal_sign(handle, 0, h.data(), 32).empty());
  EXPECT_FALSE(card->cc_logout(handle));
  // An error answer: code 0 and a four-byte status, 15 bytes in all.
  EXPECT_EQ(testsupport::capturedErrors(),
            "Invaild frame: command 0, 15 bytes\nInvaild frame: command 0, 15 bytes\n");
}

TEST_F(CardCommands, WrongPinGivesNoHandle) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(card->cc_login("admin", "654321").empty());
  EXPECT_TRUE(card->cc_login("admin1", "23456").size() == 8u);  // the bytes are what count
  EXPECT_EQ(testsupport::capturedErrors(), "Invaild frame: command 0, 15 bytes\n");
}

TEST_F(CardCommands, GeneratedPublicKeyIsDTimesG) {
  const CardBytes handle = card->cc_login("admin", "123456");
  const auto blocks = card->cc_gen_sm2_keypair(handle);
  ASSERT_EQ(blocks.first.size(), 148u);
  ASSERT_EQ(blocks.second.size(), 74u);
  EXPECT_EQ(blocks.first[0], 1);
  EXPECT_EQ(blocks.first[76], 1);
  EXPECT_EQ(blocks.second[0], 8);
  const bytes<32> d = qe_crypto_card::sm2PrivateKeyRawToBytes(blocks.second);
  PKey key(testsupport::privateKeyFromScalar(Curve::SM2, d));
  ASSERT_NE(key.key, nullptr);
  EXPECT_EQ(qe_crypto_card::sm2PublicKeyRawToBytes(blocks.first), testsupport::publicXY(key.key));
}

TEST_F(CardCommands, CardSignatureVerifiesWithOpenSslAndTheSm2Key) {
  LKey key(card.get(), "admin", "123456", 0);
  bytes<32> h = GKey::sm3(reinterpret_cast<const unsigned char*>("record"), 6);
  const bytes<64> signature = key.sign(h);
  ASSERT_NE(signature, bytes<64>());
  PKey pub(testsupport::publicKeyFromXY(Curve::SM2, slotPublicKey()));
  EXPECT_TRUE(testsupport::verifyHash(Curve::SM2, pub.key, h, signature));
  GKey software;
  software.setPublicKey(slotPublicKey());
  EXPECT_TRUE(software.verify(signature, h));
  EXPECT_TRUE(key.verify(signature, h));
  EXPECT_TRUE(key.verifyExternal(signature, h, slotPublicKey()));
  h[0] ^= 1;
  EXPECT_FALSE(key.verify(signature, h));
  EXPECT_FALSE(key.verifyExternal(signature, h, slotPublicKey()));
}

TEST_F(CardCommands, Sm2KeySignaturePassesTheCardAndATamperedOneFails) {
  LKey key(card.get(), "admin", "123456", 0);
  GKey software;
  software.setPrivateKey(bytes<32>(c_scalar));
  const bytes<32> h = GKey::sm3(reinterpret_cast<const unsigned char*>("block"), 5);
  bytes<64> signature = software.sign(h);
  EXPECT_TRUE(key.verify(signature, h));
  EXPECT_TRUE(key.verifyExternal(signature, h, software.getPublicKey()));
  signature[40] ^= 0x10;
  EXPECT_FALSE(key.verify(signature, h));
  EXPECT_FALSE(key.verifyExternal(signature, h, software.getPublicKey()));
  // A verify of a foreign key never needs the card.
  GKey other;
  ASSERT_TRUE(other.randomInit());
  EXPECT_TRUE(key.verifyExternal(other.sign(h), h, other.getPublicKey()));
  EXPECT_FALSE(key.verify(other.sign(h), h));
}

TEST_F(CardCommands, HashesAreTheStandardDigests) {
  LKey key(card.get(), "admin", "123456", 0);
  const CardBytes handle = card->cc_login("admin", "123456");
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(key.hash(std::string("abc")).toString(false),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(hexOf(card->cc_sha256_hash(handle, abc, 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(LKey::sm3(&key, nullptr, 0).toString(false),
            "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
}

TEST_F(CardCommands, DataLongerThanOneFrameIsHashedInSeveralUpdates) {
  LKey key(card.get(), "admin", "123456", 0);
  const size_t before = emulated.emulator.requests().size();
  std::string data(150000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(key.hash(data), testsupport::sm3(data));
  size_t updates = 0;
  const auto requests = emulated.emulator.requests();
  for (size_t i = before; i < requests.size(); ++i) updates += requests[i][3] == 17;
  EXPECT_EQ(updates, 3u);  // 65439 + 65439 + 19122 bytes
}

TEST_F(CardCommands, OneUpdateHoldsAsMuchAsOneFrameCarries) {
  // 65535 payload bytes less the handle (8), the context (84) and the
  // length (4).
  const CardBytes handle = card->cc_login("admin", "123456");
  for (const auto& c :
       {std::make_pair(size_t{65439}, size_t{1}), std::make_pair(size_t{65440}, size_t{2})}) {
    SCOPED_TRACE(c.first);
    const std::string data(c.first, 'q');
    const size_t before = emulated.emulator.requests().size();
    EXPECT_EQ(hexOf(card->cc_sm3_hash(handle, reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size())),
              testsupport::sm3(data).toString(false));
    const auto requests = emulated.emulator.requests();
    size_t updates = 0;
    for (size_t i = before; i < requests.size(); ++i) updates += requests[i][3] == 17;
    EXPECT_EQ(updates, c.second);
  }
}

TEST_F(CardCommands, StorageFillsTheSlotsThenReportsNoSpace) {
  LKey key(card.get(), "admin", "123456", 1);
  GKey software;
  ASSERT_TRUE(software.randomInit());
  key.setPrivateKey(software.getPrivateKey());
  key.setPublicKey(software.getPublicKey());
  // Slot 0 holds the preloaded key, so slot 1 is the free one.
  EXPECT_EQ(key.storageKeyToCard(), 1u);
  EXPECT_EQ(emulated.emulator.slotPublicKey(1),
            std::vector<uint8_t>(software.getPublicKey().begin(), software.getPublicKey().end()));
  const bytes<32> h = GKey::sm3(reinterpret_cast<const unsigned char*>("x"), 1);
  EXPECT_TRUE(software.verify(key.sign(h), h));

  testing::internal::CaptureStderr();
  EXPECT_EQ(key.storageKeyToCard(), 0x01000103u);
  EXPECT_EQ(testsupport::capturedErrors(), "Error: NOT_ENOUGH_KEYS_SPACE\n");
}

TEST_F(CardCommands, SignAfterDestroyAllGivesZeros) {
  LKey key(card.get(), "admin", "123456", 0);
  const CardBytes handle = card->cc_login("admin", "123456");
  EXPECT_EQ(hexOf(card->cc_destroy_all_key(handle)), "00000000");
  testing::internal::CaptureStderr();
  const bytes<32> h = GKey::sm3(reinterpret_cast<const unsigned char*>("x"), 1);
  EXPECT_EQ(key.sign(h), bytes<64>());
  EXPECT_FALSE(key.verify(GKey().sign(h), h));
  testsupport::capturedErrors();
  EXPECT_TRUE(emulated.emulator.slotPublicKey(0).empty());
}

TEST_F(CardCommands, KeyGenerationThroughTheKey) {
  LKey key(card.get(), "admin", "123456", 0);
  ASSERT_TRUE(key.randomInit());
  PKey derived(testsupport::privateKeyFromScalar(Curve::SM2, key.getPrivateKey()));
  EXPECT_EQ(key.getPublicKey(), testsupport::publicXY(derived.key));

  testing::internal::CaptureStderr();
  LKey refused(card.get(), "admin", "000000", 0);
  EXPECT_FALSE(refused.loggedIn());
  EXPECT_FALSE(refused.randomInit());
  EXPECT_EQ(refused.getPublicKey(), bytes<64>());
  testsupport::capturedErrors();
}

TEST_F(CardCommands, KeyLogsOutWhenItEnds) {
  {
    LKey key(card.get(), "admin", "123456", 0);
    EXPECT_TRUE(key.loggedIn());
    EXPECT_EQ(emulated.emulator.liveHandles(), 1u);
  }
  EXPECT_EQ(emulated.emulator.liveHandles(), 0u);
  // A key on a device path owns its card.
  card.reset();
  {
    LKey own(emulated.emulator.devicePath(), "admin", "123456", 0);
    EXPECT_EQ(emulated.emulator.liveHandles(), 1u);
  }
  EXPECT_EQ(emulated.emulator.liveHandles(), 0u);
}

}  // namespace
