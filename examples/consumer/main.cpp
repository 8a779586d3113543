// Uses the installed libraries as another project would: seals and verifies a
// transaction, then stores a block holding it in a LevelDB ledger under a
// temporary directory and reads it back. Exits 0 when every step held.
#include <tarnwick/core/Block.h>
#include <tarnwick/core/Blockheader.h>
#include <tarnwick/core/Transaction.h>
#include <tarnwick/core/Vote.h>
#include <tarnwick/core/ledger.h>
#include <tarnwick/crypto/SKey.h>
#include <tarnwick/db/DBFactory.h>
#include <tarnwick/db/DatabasePaths.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <memory>

namespace {

// Returns 1, the process's failure status, so a caller can print the reason and return or store
// the status in one expression.
int fail(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  using namespace dev;
  crypto::SKey key;
  if (!key.randomInit()) return fail("no key");

  auto tx = std::make_shared<core::Transaction>();
  tx->publicKey = key.getPublicKey();
  tx->data[0] = 0x2a;
  tx->seal(&key);
  if (!tx->verifySeal(&key)) return fail("a sealed transaction does not verify");
  // The forgery is a copy, so tx keeps its valid seal and can still go into the block below. The
  // copy carries the seal made for the old data, and changing one byte afterwards must make
  // verification fail.
  auto forged = std::make_shared<core::Transaction>(*tx);
  forged->data[1] = 0x01;
  if (forged->verifySeal(&key)) return fail("an altered transaction verifies");

  core::Blockheader genesisHeader(BlockheaderProto::default_instance());
  genesisHeader.setHeight(1);
  genesisHeader.setIndex(1);
  genesisHeader.setTimestamp(1700000000);
  genesisHeader.setProposerPubKey(key.getPublicKey());
  auto genesis = std::make_shared<core::Block>(genesisHeader);
  genesis->setVotes({std::make_shared<core::Vote>(&key, "")});
  genesis->seal(&key);

  core::Blockheader childHeader(BlockheaderProto::default_instance());
  childHeader.setHeight(2);
  childHeader.setIndex(2);
  childHeader.setTimestamp(1700000005);
  childHeader.setProposerPubKey(key.getPublicKey());
  // Read after genesis is sealed and from the same object the ledger receives, so the link names
  // the parent at height 1.
  childHeader.setParentHash(genesis->header->getHash());
  auto child = std::make_shared<core::Block>(childHeader);
  child->setTransactions({tx});
  child->seal(&key);
  if (!child->verifySeal(&key)) return fail("a sealed block does not verify");

  // Each % becomes a random hex digit, which keeps concurrent runs apart.
  const auto dir = boost::filesystem::temp_directory_path() /
                   boost::filesystem::unique_path("tarnwick-consumer-%%%%-%%%%");
  // From here failures set status instead of returning, so the directory is still removed.
  int status = 0;
  {
    // This scope destroys the ledger, and with it the factory it was given, before the directory
    // is deleted.
    auto factory = std::make_unique<db::DBFactory>(
        db::DatabaseKind::LevelDB, db::DatabasePaths(dir, genesis->header->getHash()));
    // Must precede the move: the factory's store pointers are empty until create(), and factory is
    // null afterwards.
    factory->create();
    core::Ledger ledger(genesis, std::move(factory));
    if (!ledger.storageNewBlock(child)) {
      status = fail("the ledger refused the block");
    } else {
      const auto stored = ledger.getBlockByIndex(2);
      // The size tests come first, so short-circuiting keeps [0] from indexing an empty result.
      if (stored.size() != 1 || stored[0]->header->getHash() != child->header->getHash() ||
          stored[0]->getTransactions().size() != 1 ||
          stored[0]->getTransactions()[0]->hash != tx->hash) {
        status = fail("the stored block does not read back");
      }
    }
  }
  boost::filesystem::remove_all(dir);
  if (status == 0)
    std::printf("consumer: transaction sealed and verified, block stored at index 2\n");
  return status;
}
