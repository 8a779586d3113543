// Fixture factories of the benchmarks. Every call builds a new, fully
// initialised subject from constants written here and hands it to the caller:
// chain records as shared pointers, everything else as an owning raw pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Block.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "core/ledger.h"
#include "crypto/GKey.h"
#include "crypto/Key.h"
#include "crypto/SKey.h"
#include "crypto/qe_crypto_card/qe_crypto_card.h"
#include "crypto/qe_crypto_card/qe_key.h"
#include "db/DBFactory.h"
#include "db/DatabasePaths.h"
#include "p2p/codec/ztTcpCodec.h"
#include "p2p/host.h"

// The private key of every key fixture, as 64 lower-case hex digits. Not zero
// and with a first byte below 0xff, so it is valid on secp256k1, P-256 and
// the SM2 curve alike.
constexpr char c_benchmarkPrivateKey[] =
    "1f2e3d4c5b6a798897a6b5c4d3e2f100112233445566778899aabbccddeeff01";

// Inputs of the record fixtures.
// The transaction payload: "0x" and 82 hex digits, so the 64-byte data holds
// 23 zero bytes and then 41 bytes of value.
constexpr char c_transactionData[] =
    "0x70b33ce9c9047e30f917e7ea13e42f7767008c3f4f9c9baf49e4390fc625549e9625eee39b94545074";
// The two vote texts: "0x" and 64 hex digits each.
constexpr char c_voteTextA[] = "0x8b027eface6f0096b433147401aff410e0f5a1b6f2884df95a68eb574fcdb37e";
constexpr char c_voteTextB[] = "0xbf8c929a6e64c4e2f46cba5b11937fec8665f243778e85428894dcdd8e385404";
// The punishment evidence: two block hashes and two signatures that differ
// in their leading digits, and the suspect's public key (no prefix).
constexpr char c_punishHash1[] =
    "0x0299f9425292afc13c9f7e9d8c5fc68d9508fb3beb10f443917979ba158a20e6";
constexpr char c_punishHash2[] =
    "0xcf9cba10a07c6aef6b1e87cec085b0dedb25a8654bf47f71538bd13a44ef8ab9";
constexpr char c_punishSignature1[] =
    "0x2d897a51f0f0458a3704138f3b654f88371ff3b8ec2a6614e0976a44c7821353"
    "6721145cd1e2a09da77f95f215e1fc5a79ea0db4dc29f7c47cbe8b9d10b43fb0";
constexpr char c_punishSignature2[] =
    "0xa74c90839d32de82c22f96751c9a3e0bfbe9d3dac475bf437716db36efbe5c2e"
    "19eb7f7ab745f25b30da306a47cffa1bfff22eadc972a5789a20057a02f76ef5";
constexpr char c_suspectPublicKey[] =
    "c3db278f947a15c34380ee912f81b2c0c6a3491165f06134314c5043553e75a6"
    "584036beeaafdf3099a1723b48013d51b999ee17149041e2e485c51d356d6a5e";
// The timestamp of the fixture transactions, votes and block headers.
constexpr uint64_t c_recordTimestamp = 123456789;

// Crypto card fixtures: where the card's serial adapter is looked for, and
// the login. Each can be overridden at run time by the environment variable
// named beside it, so the fixtures reach a real card or an emulated one
// without recompiling.
#ifdef __APPLE__
// The call-out device of a Prolific PL2303G USB-to-UART adapter.
constexpr char c_cardDirectory[] = "/dev";
constexpr char c_cardPrefix[] = "cu.PL2303G-USBtoUART";
#else
constexpr char c_cardDirectory[] = "/dev";
constexpr char c_cardPrefix[] = "ttyUSB";
#endif
constexpr char c_cardDirectoryVariable[] = "NODE_CARD_DIRECTORY";
constexpr char c_cardPrefixVariable[] = "NODE_CARD_PREFIX";
constexpr char c_cardUser[] = "admin";
constexpr char c_cardUserVariable[] = "NODE_CARD_USER";
constexpr char c_cardPin[] = "123456";
constexpr char c_cardPinVariable[] = "NODE_CARD_PIN";
// The card slot the fixture key signs with.
constexpr int c_cardKeySlot = 0;
// The SM2 public key of c_benchmarkPrivateKey, X then Y, big-endian.
constexpr char c_cardPublicKey[] =
    "e4e72e4441dff6f14f7a5350aead2811f08cc93958401b56d7ee0a4d933577ab"
    "5243333fe1252ff52e57b5b29f017f0c35eba9fdc67a7d635b6892f0b0f33a07";

class classInstance {
 public:
  // A secp256k1 key holding c_benchmarkPrivateKey.
  static dev::crypto::SKey* skeyInstance();
  // A P-256 key holding c_benchmarkPrivateKey.
  static dev::crypto::Key* ckeyInstance();
  // An SM2 key holding c_benchmarkPrivateKey.
  static dev::crypto::GKey* gkeyInstance();

  // A card opened by device discovery: the first entry of the card
  // directory whose name starts with the card prefix. Without one the
  // process ends with a FATAL log line.
  static dev::crypto::qe_crypto_card* qeCryptoCardInstance();
  // A card-backed key on its own discovered card, logged in, signing with
  // slot c_cardKeySlot; it holds c_benchmarkPrivateKey and c_cardPublicKey.
  static dev::crypto::LKey* lkeyInstance();

  // Chain records, each sealed with a fresh skeyInstance() that is deleted
  // afterwards.
  // A transaction of data parsed from dataText, timestamp c_recordTimestamp.
  static std::shared_ptr<dev::core::Transaction> transactionInstance(const std::string& dataText);
  // A vote with number b and proof a (without "0x"), timestamp
  // c_recordTimestamp.
  static std::shared_ptr<dev::core::Vote> voteInstance(const std::string& a, const std::string& b);
  // A punishment of the two c_punishHash/c_punishSignature pairs against
  // c_suspectPublicKey at the given height; timestamp now.
  static std::shared_ptr<dev::core::Punish> punishInstance(uint64_t height);
  // Header height 1, index 1, the key's public key, timestamp
  // c_recordTimestamp; no items.
  static std::shared_ptr<dev::core::Block> genesisBlockInstance();
  // The same header with, for i = 0..9 and s its decimal text, the votes
  // voteInstance(s, s), the punishments punishInstance(i) and the
  // transactions transactionInstance(s).
  static std::shared_ptr<dev::core::Block> blockInstance();

  // A codec as its default constructor builds it.
  static dev::p2p::ZtTcpCodec* ztTcpCodecInstance();
  // A host with the given node ID (hex, optional "0x") listening on the port's
  // low 16 bits for TCP and UDP, not started. Its six inbound channels, a
  // skeyInstance() key and a stop flag already set to true belong to the
  // returned object and go with it.
  static dev::p2p::Host* hostInstance(const std::string& id, int port);

  // Storage fixtures, rooted at "/tmp/tarnwick/" for a genesis hash of 28
  // zero bytes and f3 4a 38 a9, so the chain lives in /tmp/tarnwick/00000000.
  static dev::db::DatabasePaths* DatabasePathsInstance();
  // A LevelDB factory over the fixture paths; create() is not called.
  static dev::db::DBFactory* LevelDBFactoryInstance();
  // A memory factory over the fixture paths; create() is not called.
  static dev::db::DBFactory* MemoryDBFactoryInstance();
  // A ledger over an opened LevelDB fixture factory whose genesis block is
  // genesisBlockInstance() (stored when the database is fresh).
  static dev::core::Ledger* LevelDBLedgerInstance();
};
