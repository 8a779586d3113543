/*
 * Builds the objects the benchmarks measure, from constants, environment settings and, for
 * punishments, the clock. Chain records share one pattern: a temporary secp256k1 key is made, the
 * fields are filled in, seal() runs last, and the key is deleted on return. The full block is
 * assembled from the single-record factories, and the ledger from the genesis block and an opened
 * LevelDB factory.
 */
#include "bench/classInstance.h"

#include <cstdlib>
#include <memory>

#include "crypto/qe_crypto_card/qe_crypto_card.h"
#include "p2p/node.h"
#include "rpc/RpcErrors.h"
#include "utils/utils.h"

dev::crypto::SKey* classInstance::skeyInstance() {
  auto* key = new dev::crypto::SKey();
  key->setPrivateKey(dev::utils::bytes<32>(c_benchmarkPrivateKey));
  return key;
}

dev::crypto::Key* classInstance::ckeyInstance() {
  auto* key = new dev::crypto::Key();
  key->setPrivateKey(dev::utils::bytes<32>(c_benchmarkPrivateKey));
  return key;
}

dev::crypto::GKey* classInstance::gkeyInstance() {
  auto* key = new dev::crypto::GKey();
  key->setPrivateKey(dev::utils::bytes<32>(c_benchmarkPrivateKey));
  return key;
}

namespace {

// The environment's value of `variable`, or `fallback` when it is unset.
std::string cardSetting(const char* variable, const char* fallback) {
  // Only an unset variable selects the fallback; one set to an empty string yields an empty
  // setting. The value is copied because a later setenv may invalidate the pointer getenv
  // returned.
  const char* value = std::getenv(variable);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

}  // namespace

dev::crypto::qe_crypto_card* classInstance::qeCryptoCardInstance() {
  // The environment is read on each call, so an override set with setenv just before it takes
  // effect.
  return new dev::crypto::qe_crypto_card(cardSetting(c_cardDirectoryVariable, c_cardDirectory),
                                         cardSetting(c_cardPrefixVariable, c_cardPrefix));
}

dev::crypto::LKey* classInstance::lkeyInstance() {
  auto* key = new dev::crypto::LKey(cardSetting(c_cardDirectoryVariable, c_cardDirectory),
                                    cardSetting(c_cardPrefixVariable, c_cardPrefix),
                                    cardSetting(c_cardUserVariable, c_cardUser),
                                    cardSetting(c_cardPinVariable, c_cardPin), c_cardKeySlot);
  key->setPrivateKey(dev::utils::bytes<32>(c_benchmarkPrivateKey));
  // Tied to the private key above: changing one constant means recomputing the other.
  key->setPublicKey(dev::utils::bytes<64>(c_cardPublicKey));
  return key;
}

dev::p2p::ZtTcpCodec* classInstance::ztTcpCodecInstance() { return new dev::p2p::ZtTcpCodec(); }

namespace {

// What a fixture host needs besides itself, built before it.
struct HostParts {
  dev::p2p::BlockChannel blocks;
  dev::p2p::HeaderChannel blockInvs;
  dev::p2p::HeaderChannel getBlocks;
  dev::p2p::TransactionChannel transactions;
  dev::p2p::VoteChannel votes;
  dev::p2p::PunishChannel punishes;
  std::unique_ptr<dev::crypto::SKey> key{classInstance::skeyInstance()};
  bool stopFlag = true;
};

// A host that owns its channels, key and stop flag. The host is stopped
// before they go, so none of its threads can still touch them.
class FixtureHost : private HostParts, public dev::p2p::Host {
 public:
  // Base classes are built in declaration order, so the channels, key and flag exist by the time
  // Host receives pointers to them. With Host declared first, key.get() would read an unbuilt
  // pointer.
  FixtureHost(const dev::utils::bytes<64>& id, uint16_t port)
      : HostParts(),
        Host(id, {}, port, port, key.get(), &blocks, &blockInvs, &getBlocks, &transactions, &votes,
             &punishes, &stopFlag) {}
  ~FixtureHost() override { stop_network(); }
};

}  // namespace

dev::p2p::Host* classInstance::hostInstance(const std::string& id, int port) {
  // The cast wraps modulo 65536: 65537 gives port 1.
  return new FixtureHost(dev::utils::bytes<64>(id), static_cast<uint16_t>(port));
}

namespace {

using dev::utils::bytes;

// The fixture header: height 1, index 1, the key's public key and the fixed
// timestamp.
dev::core::Blockheader fixtureHeader(dev::crypto::KeyFace* key) {
  dev::core::Blockheader header(1, 1, key->getPublicKey());
  header.setTimestamp(c_recordTimestamp);
  return header;
}

}  // namespace

std::shared_ptr<dev::core::Transaction> classInstance::transactionInstance(
    const std::string& dataText) {
  std::unique_ptr<dev::crypto::SKey> key(skeyInstance());
  auto transaction = std::make_shared<dev::core::Transaction>();
  transaction->data = bytes<64>(dataText);
  transaction->timestamp = c_recordTimestamp;
  // The payload feeds the hash made here, so data must be set before sealing.
  transaction->seal(key.get());
  return transaction;
}

std::shared_ptr<dev::core::Vote> classInstance::voteInstance(const std::string& a,
                                                             const std::string& b) {
  std::unique_ptr<dev::crypto::SKey> key(skeyInstance());
  auto vote = std::make_shared<dev::core::Vote>();
  // The arguments cross over: b is the number and a the proof. blockInstance passes the same text
  // twice, so the order matters only for distinct texts, as in vote_json.
  vote->number = dev::utils::removeHexPrefix(b);
  vote->proof = dev::utils::removeHexPrefix(a);
  vote->timestamp = c_recordTimestamp;
  vote->seal(key.get());
  return vote;
}

std::shared_ptr<dev::core::Punish> classInstance::punishInstance(uint64_t height) {
  std::unique_ptr<dev::crypto::SKey> key(skeyInstance());
  auto punish =
      std::make_shared<dev::core::Punish>(bytes<32>(c_punishHash1), bytes<64>(c_punishSignature1),
                                          bytes<32>(c_punishHash2), bytes<64>(c_punishSignature2));
  punish->setHeight(height);
  // Taken from the clock, so this field differs between runs, unlike the fixed timestamp of the
  // other records.
  punish->timestamp = dev::utils::nowSecondTimestamp();
  punish->setSuspectPublicKey(bytes<64>(c_suspectPublicKey));
  punish->seal(key.get());
  return punish;
}

std::shared_ptr<dev::core::Block> classInstance::genesisBlockInstance() {
  std::unique_ptr<dev::crypto::SKey> key(skeyInstance());
  auto block = std::make_shared<dev::core::Block>(fixtureHeader(key.get()));
  block->seal(key.get());
  return block;
}

std::shared_ptr<dev::core::Block> classInstance::blockInstance() {
  std::unique_ptr<dev::crypto::SKey> key(skeyInstance());
  auto block = std::make_shared<dev::core::Block>(fixtureHeader(key.get()));
  // Ten passes add 30 items; with the header's own, that makes the 31 signatures
  // consensus_reference insists on, so the two counts must change together.
  for (uint64_t i = 0; i < 10; ++i) {
    const std::string s = std::to_string(i);
    block->votes.push_back(voteInstance(s, s));
    block->punishes.push_back(punishInstance(i));
    block->transactions.push_back(transactionInstance(s));
  }
  block->seal(key.get());
  return block;
}

dev::db::DatabasePaths* classInstance::DatabasePathsInstance() {
  // The root is fixed, so the LevelDB fixtures share one directory and data persists between runs.
  // LevelDB locks an open store, so one factory has to be released before another opens it.
  return new dev::db::DatabasePaths("/tmp/tarnwick/", dev::utils::bytes<32>("f34a38a9"));
}

namespace {

dev::db::DBFactory* factoryOverFixturePaths(dev::db::DatabaseKind kind) {
  std::unique_ptr<dev::db::DatabasePaths> paths(classInstance::DatabasePathsInstance());
  // The paths object is deleted when this function returns, while the factory lives on.
  return new dev::db::DBFactory(kind, *paths);
}

}  // namespace

dev::db::DBFactory* classInstance::LevelDBFactoryInstance() {
  return factoryOverFixturePaths(dev::db::DatabaseKind::LevelDB);
}

dev::db::DBFactory* classInstance::MemoryDBFactoryInstance() {
  return factoryOverFixturePaths(dev::db::DatabaseKind::MemoryDB);
}

dev::core::Ledger* classInstance::LevelDBLedgerInstance() {
  std::unique_ptr<dev::db::DBFactory> factory(LevelDBFactoryInstance());
  // The stores must be open before the ledger gets the factory. The move then hands over
  // ownership, so the factory lives as long as the ledger needs it.
  factory->create();
  return new dev::core::Ledger(genesisBlockInstance(), std::move(factory));
}
