// The seal check of a 1,000-item block on a verifier pool gives what the
// serial check gives (code and log line naming the first bad item in list
// order); the signature cache spares the checks of items verified on pool
// admission and never passes an item whose hash matches a cached entry under
// another signature; the blockchain uses both through its options.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Pool.h"
#include "core/SealCheck.h"
#include "core/SealEngine.h"
#include "core/SignatureCache.h"
#include "core/VerifierPool.h"
#include "core/blockchain.h"
#include "crypto/SKey.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using dev::core::Block;
using dev::core::BlockbodyMeta;
using dev::core::Blockheader;
using dev::core::Pool;
using dev::core::PoolAddResult;
using dev::core::Punish;
using dev::core::SignatureCache;
using dev::core::Transaction;
using dev::core::VerifierPool;
using dev::core::Vote;
using dev::utils::bytes;

// Every timestamp counts up from this base: item n of a list gets c_time + n and a block gets
// c_time + height. Chain sets its clock 1000000 seconds past it.
constexpr uint64_t c_time = 1700000000;
// The three counts add up to 1,000, and the expected results spell them out as literals: "of 20",
// "of 10" and "of 970" in the log lines, 31 = 1 + 20 + 10 checks with cached transactions, 1001 =
// 1 + 1000 without a cache. Changing a count means changing those too.
constexpr size_t c_votes = 20;
constexpr size_t c_punishes = 10;
constexpr size_t c_transactions = 970;

// An SKey that counts its signature checks.
class CountingKey : public dev::crypto::SKey {
 public:
  // Counts before delegating, so a check that fails is counted as well as one that passes.
  bool verifyExternal(const bytes<64>& signature, const bytes<32>& hash,
                      const bytes<64>& p) override {
    ++checks;
    return SKey::verifyExternal(signature, hash, p);
  }
  // Atomic because the workers of a verifier pool share this one key. It is never reset, so tests
  // compare the values read before and after a call.
  std::atomic<int> checks{0};
};

// Sealed items of a 1,000-item block: 20 votes, 10 punishments and 970
// transactions, made once for every test here.
struct Items {
  Items() {
    // The key must be in place before the loops below, since each item is sealed with it as soon
    // as its fields are set.
    key.setPrivateKey(
        bytes<32>("1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988"));
    for (size_t n = 0; n < c_votes; ++n) {
      auto v = std::make_shared<Vote>();
      v->timestamp = c_time + n;
      // 62 letters and a two-digit number make 64 characters: vote 0 ends in 10, vote 19 in 29.
      // Starting at 10 keeps the length fixed for up to 90 votes.
      v->number = std::string(62, 'a') + std::to_string(10 + n);
      v->proof = std::string(64, 'b');
      v->seal(&key);
      votes.push_back(v);
    }
    for (size_t n = 0; n < c_punishes; ++n) {
      auto p = std::make_shared<Punish>();
      p->timestamp = c_time + n;
      p->setHeight(100 + n);
      p->seal(&key);
      punishes.push_back(p);
    }
    for (size_t n = 0; n < c_transactions; ++n) {
      auto t = std::make_shared<Transaction>();
      t->timestamp = c_time + n;
      // The index is spread over two bytes because 970 values do not fit in one: n = 969 is 0x3c9,
      // giving 0xc9 and 0x03. Contents must be set before the seal, or the stored hash would not
      // match them.
      t->data.data()[0] = static_cast<uint8_t>(n);
      t->data.data()[1] = static_cast<uint8_t>(n >> 8);
      t->seal(&key);
      transactions.push_back(t);
    }
  }
  CountingKey key;
  std::vector<std::shared_ptr<Vote>> votes;
  std::vector<std::shared_ptr<Punish>> punishes;
  std::vector<std::shared_ptr<Transaction>> transactions;
};

// The tests share these objects through shared pointers, in drafts and pools alike, so a test must
// never change an item in place; badSignature and badHash work on copies for that reason.
Items& items() {
  // Made once, kept for the whole run.
  static Items* const made = new Items();
  return *made;
}

// The item lists of a block, to be tampered with, then sealed into a block.
struct Draft {
  // Copies the lists of pointers, not the items. Replacing an element affects this draft alone,
  // while writing through a pointer would change the item for every later test.
  Draft() : votes(items().votes), punishes(items().punishes), transactions(items().transactions) {}

  // The height also serves as the header's second number. The defaults suit tests that check a
  // block by itself; a block meant for a chain needs the next height and the hash of its parent.
  std::shared_ptr<Block> seal(uint64_t height = 7, const bytes<32>& parent = bytes<32>()) const {
    Blockheader header(height, height, items().key.getPublicKey());
    header.setTimestamp(c_time + height);
    header.setParentHash(parent);
    auto block = std::make_shared<Block>(header);
    block->setVotes(votes);
    block->setPunishes(punishes);
    block->setTransactions(transactions);
    // Sealing comes after the lists are set, so the block's own hash and signature are right even
    // for a tampered list, and the check gets past them to the bad item.
    block->seal(&items().key);
    return block;
  }

  std::vector<std::shared_ptr<Vote>> votes;
  std::vector<std::shared_ptr<Punish>> punishes;
  std::vector<std::shared_ptr<Transaction>> transactions;
};

// A copy carrying another item's signature: a valid signature, of another
// hash.
template <class T>
std::shared_ptr<T> badSignature(const std::shared_ptr<T>& item, const BlockbodyMeta& other) {
  auto copy = std::make_shared<T>(*item);
  // The copy keeps its own hash, so the hash check passes and the signature check is the one that
  // fails.
  copy->signature = other.signature;
  return copy;
}

// Copies changed after sealing: their hash no longer matches.
std::shared_ptr<Transaction> badHash(const std::shared_ptr<Transaction>& t) {
  auto copy = std::make_shared<Transaction>(*t);
  // The exclusive or changes the byte whatever it held. Hash and signature stay as sealed, so the
  // mismatch shows up as a hash failure.
  copy->data.data()[63] ^= 0x01;
  return copy;
}
std::shared_ptr<Punish> badHash(const std::shared_ptr<Punish>& p) {
  auto copy = std::make_shared<Punish>(*p);
  copy->setHeight(p->getHeight() + 1000);
  return copy;
}

struct Case {
  std::string name;
  // A function, so that each block is built when its case runs and not while the table is being
  // filled.
  std::function<std::shared_ptr<Block>()> make;
  int code;
  // The full list of warnings expected from one check; empty means that nothing may be logged at
  // that level.
  std::vector<std::string> warnings;
};

std::vector<Case> cases() {
  // The lambdas below run after this function has returned. They can still use this reference
  // because it is bound to the object items() keeps; a local copy of the items would be gone by
  // then.
  const auto& it = items();
  return {
      {"all good", [] { return Draft().seal(); }, dev::core::Valid, {}},
      {"first item",
       [&] {
         Draft d;
         d.votes[0] = badSignature(it.votes[0], *it.votes[1]);
         return d.seal();
       },
       dev::core::BadSeal,
       {"Seal check failed at vote 0 of 20: signature does not verify"}},
      {"middle item",
       [&] {
         Draft d;
         // With 20 votes and 10 punishments ahead of it, transaction 470 has 500 items before it
         // in the block.
         d.transactions[470] = badSignature(it.transactions[470], *it.transactions[471]);
         return d.seal();
       },
       dev::core::BadSeal,
       {"Seal check failed at transaction 470 of 970: signature does not verify"}},
      {"last item",
       [&] {
         Draft d;
         d.transactions[969] = badSignature(it.transactions[969], *it.transactions[0]);
         return d.seal();
       },
       dev::core::BadSeal,
       {"Seal check failed at transaction 969 of 970: signature does not verify"}},
      {"a punishment changed after sealing",
       [&] {
         Draft d;
         d.punishes[3] = badHash(it.punishes[3]);
         return d.seal();
       },
       dev::core::BadSeal,
       {"Seal check failed at punishment 3 of 10: hash does not match"}},
      {"two bad items: punishments come before transactions",
       [&] {
         Draft d;
         d.transactions[2] = badSignature(it.transactions[2], *it.transactions[3]);
         // In list order this is position 20 + 9 = 29, ahead of transaction 2 at 20 + 10 + 2 = 32,
         // so the punishment is named although its index is higher.
         d.punishes[9] = badHash(it.punishes[9]);
         return d.seal();
       },
       dev::core::BadSeal,
       {"Seal check failed at punishment 9 of 10: hash does not match"}},
      {"two bad items: the earlier transaction",
       [&] {
         Draft d;
         // The two faults are of different kinds and far apart. Workers may meet the later one
         // first, yet the result must name transaction 5 with its own reason.
         d.transactions[960] = badSignature(it.transactions[960], *it.transactions[3]);
         d.transactions[5] = badHash(it.transactions[5]);
         return d.seal();
       },
       dev::core::BadSeal,
       {"Seal check failed at transaction 5 of 970: hash does not match"}},
      {"the block hash before any item",
       [&] {
         Draft d;
         d.votes[0] = badSignature(it.votes[0], *it.votes[1]);
         auto block = d.seal();
         // Changing the header after the seal leaves the stored block hash stale. The bad vote
         // stays in the block to show that the block hash is reported ahead of it.
         block->header->setExtraData("changed after sealing");
         return block;
       },
       dev::core::BadSeal,
       {"Seal check failed at the block hash"}},
      {"the block signature before any item",
       [&] {
         Draft d;
         d.transactions[0] = badHash(it.transactions[0]);
         auto block = d.seal();
         // The header is untouched, so its hash still matches; the borrowed signature covers a
         // vote's hash and fails for the block.
         block->setSignature(it.votes[0]->signature);
         return block;
       },
       dev::core::BadSeal,
       {"Seal check failed at the block signature"}},
  };
}

// Serial first, then pools of one, two and four workers.
struct Modes {
  Modes() {
    for (size_t threads : {1, 2, 4}) pools.emplace_back(new VerifierPool(threads));
  }
  // The null pointer stands for the serial check. The others are borrowed from this object, which
  // must outlive their use.
  std::vector<VerifierPool*> all() const {
    std::vector<VerifierPool*> out{nullptr};
    for (const auto& p : pools) out.push_back(p.get());
    return out;
  }
  std::vector<std::unique_ptr<VerifierPool>> pools;
};

std::string modeName(const VerifierPool* pool) {
  return pool == nullptr ? "serial" : std::to_string(pool->threads()) + " threads";
}

TEST(SealCheck, PoolFindsWhatTheSerialCheckFinds) {
  Modes modes;
  for (const Case& c : cases()) {
    const std::shared_ptr<Block> block = c.make();
    for (VerifierPool* pool : modes.all()) {
      // A new capture for each mode keeps the warnings of one check out of the comparison for the
      // next.
      testsupport::LogCapture log;
      EXPECT_EQ(dev::core::verifyBlockSeal(*block, &items().key, pool), c.code)
          << c.name << ", " << modeName(pool);
      // The log is compared before verifySeal runs below, so whatever that call logs does not
      // count.
      EXPECT_EQ(log.messages(google::GLOG_WARNING), c.warnings) << c.name << ", " << modeName(pool);
      // The verdict of the block's own serial check agrees.
      EXPECT_EQ(block->verifySeal(&items().key), c.code == dev::core::Valid) << c.name;
    }
  }
}

TEST(SealCheck, PassingCheckHandsOverTheSealedMessage) {
  VerifierPool pool(2);
  const std::shared_ptr<Block> block = Draft().seal();
  // The cast gives both list elements the same type; a bare nullptr next to &pool would leave the
  // loop's list type undeducible.
  for (VerifierPool* p : {static_cast<VerifierPool*>(nullptr), &pool}) {
    std::unique_ptr<BlockProto> sealed;
    ASSERT_EQ(dev::core::verifyBlockSeal(*block, &items().key, p, nullptr, &sealed),
              dev::core::Valid);
    ASSERT_TRUE(sealed);
    // The messages are compared as serialized bytes, because protobuf messages have no equality
    // operator.
    const std::unique_ptr<BlockProto> expected(block->toProto(true));
    EXPECT_EQ(sealed->SerializeAsString(), expected->SerializeAsString()) << modeName(p);
  }
  // A failing check leaves it alone.
  Draft d;
  d.transactions[1] = badHash(items().transactions[1]);
  std::unique_ptr<BlockProto> untouched;
  EXPECT_EQ(dev::core::verifyBlockSeal(*d.seal(), &items().key, &pool, nullptr, &untouched),
            dev::core::BadSeal);
  EXPECT_FALSE(untouched);
}

TEST(SealCheck, CachedItemsAreNotVerifiedAgain) {
  VerifierPool verifiers(2);
  SignatureCache cache;
  Pool<Transaction> pool(&items().key);
  // Admission verifies each transaction and records it in the cache, which the block checks below
  // then draw on.
  const std::vector<PoolAddResult> added = pool.addItems(items().transactions, &verifiers, &cache);
  ASSERT_EQ(added, std::vector<PoolAddResult>(c_transactions, PoolAddResult::Added));
  EXPECT_EQ(cache.size(), c_transactions);

  const std::shared_ptr<Block> block = Draft().seal();
  for (VerifierPool* p : {static_cast<VerifierPool*>(nullptr), &verifiers}) {
    const int before = items().key.checks.load();
    EXPECT_EQ(dev::core::verifyBlockSeal(*block, &items().key, p, &cache), dev::core::Valid);
    // The header, 20 votes and 10 punishments; no transaction.
    EXPECT_EQ(items().key.checks.load() - before, 31) << modeName(p);
  }
  // The same block without the cache costs the full 1 + 20 + 10 + 970 checks, which shows that the
  // saving comes from the cache and not from a mark left on the items.
  const int before = items().key.checks.load();
  EXPECT_EQ(dev::core::verifyBlockSeal(*block, &items().key, &verifiers), dev::core::Valid);
  EXPECT_EQ(items().key.checks.load() - before, 1001);
}

TEST(SealCheck, CachedHashUnderAnotherSignatureIsRejected) {
  const auto& it = items();
  SignatureCache cache;
  // Filled directly with the genuine triples, so the forgeries below meet a cache that already
  // knows transaction 400.
  for (const auto& t : it.transactions) cache.insert(t->hash, t->publicKey, t->signature);
  VerifierPool verifiers(2);

  struct Forgery {
    std::string name;
    std::shared_ptr<Transaction> item;
    std::string warning;
  };
  auto otherKey = std::make_shared<Transaction>(*it.transactions[400]);
  otherKey->publicKey = it.transactions[401]->publicKey;
  // All items are sealed with one key, so taking the key of transaction 401 changes nothing by
  // itself; flipping this bit is what makes it another key.
  otherKey->publicKey.data()[0] ^= 0x01;
  const std::vector<Forgery> forgeries{
      // Same hash and key as a cached entry, another item's signature.
      {"another signature", badSignature(it.transactions[400], *it.transactions[401]),
       "Seal check failed at transaction 400 of 970: signature does not verify"},
      // The cached hash, key and signature, on changed contents.
      {"changed contents", badHash(it.transactions[400]),
       "Seal check failed at transaction 400 of 970: hash does not match"},
      // The hash covers the key: another key does not keep it.
      {"another key", otherKey, "Seal check failed at transaction 400 of 970: hash does not match"},
  };
  for (const Forgery& f : forgeries) {
    Draft d;
    d.transactions[400] = f.item;
    const std::shared_ptr<Block> block = d.seal();
    for (VerifierPool* p : {static_cast<VerifierPool*>(nullptr), &verifiers}) {
      testsupport::LogCapture log;
      EXPECT_EQ(dev::core::verifyBlockSeal(*block, &items().key, p, &cache), dev::core::BadSeal)
          << f.name;
      EXPECT_EQ(log.messages(google::GLOG_WARNING), std::vector<std::string>{f.warning})
          << f.name << ", " << modeName(p);
    }
  }
}

TEST(SealCheck, PoolAdmissionGivesAVerdictPerItem) {
  const auto& it = items();
  VerifierPool verifiers(2);
  for (VerifierPool* p : {static_cast<VerifierPool*>(nullptr), &verifiers}) {
    SignatureCache cache;
    Pool<Transaction> pool(&items().key, 5);
    // Added without a cache, which is why the cache must not hold this transaction at the end.
    ASSERT_EQ(pool.addItem(it.transactions[0]), PoolAddResult::Added);
    // The pool starts at 1 item. Transactions 1, 4, 6 and 7 bring it to 2, 3, 4 and 5, while the
    // bad and repeated ones take no room, so transaction 8 is the first to find it full.
    const std::vector<std::shared_ptr<Transaction>> batch{
        it.transactions[1],          badSignature(it.transactions[2], *it.transactions[3]),
        it.transactions[0],  // pooled before
        it.transactions[4],
        it.transactions[4],  // twice in the batch
        badHash(it.transactions[5]), it.transactions[6],
        it.transactions[7],
        it.transactions[8],  // the pool holds 5 by now
    };
    const std::vector<PoolAddResult> expected{
        PoolAddResult::Added, PoolAddResult::BadSeal, PoolAddResult::Known,
        PoolAddResult::Added, PoolAddResult::Known,   PoolAddResult::BadSeal,
        PoolAddResult::Added, PoolAddResult::Added,   PoolAddResult::Full,
    };
    EXPECT_EQ(pool.addItems(batch, p, &cache), expected) << modeName(p);
    EXPECT_EQ(pool.size(), 5u);
    // Only what verified is cached, the full pool's refusal included. The
    // copy of the pooled item is Known without a check, so it adds nothing.
    for (size_t n : {1, 4, 6, 7, 8}) {
      const auto& t = it.transactions[n];
      EXPECT_TRUE(cache.contains(t->hash, t->publicKey, t->signature)) << n;
    }
    EXPECT_FALSE(cache.contains(it.transactions[0]->hash, it.transactions[0]->publicKey,
                                it.transactions[0]->signature));
    EXPECT_FALSE(cache.contains(it.transactions[2]->hash, it.transactions[2]->publicKey,
                                it.transactions[3]->signature));
    // The cache's five are 1, 4, 6, 7 and 8; the pool's five are 0, 1, 4, 6 and 7.
    EXPECT_EQ(cache.size(), 5u);
  }
}

// A blockchain that takes a plain chain of blocks: it syncs (no proposer
// check) and its clock stands far ahead of every block.
struct Chain {
  // The options are taken by value, so the engine settings below change only this copy. The
  // verifier pool and cache they point to stay with the caller and must outlive the chain.
  explicit Chain(dev::core::BlockchainOptions options) {
    CountingKey& key = items().key;
    Blockheader header(1, 1, key.getPublicKey());
    header.setTimestamp(c_time);
    genesis = std::make_shared<Block>(header);
    auto vote = std::make_shared<Vote>();
    vote->timestamp = c_time;
    vote->number = std::string(64, '1');
    vote->seal(&key);
    genesis->setVotes({vote});
    genesis->seal(&key);
    options.engine.clock = std::make_shared<dev::core::ManualEngineClock>(
        dev::core::timePointOfSeconds(c_time + 1000000));
    // With the engine in manual mode, the constructor itself calls tick() once the chain is built.
    options.engine.manual = true;
    options.engine.forkChoice = [](size_t) { return size_t{0}; };
    chain.reset(new dev::core::Blockchain(genesis, &key, 100, dir.path(),
                                          dev::db::DatabaseKind::MemoryDB, nullptr, nullptr, 1,
                                          &status, &key, &stop, options));
    chain->closeMissingParentChannel();
    chain->engine().tick();
  }
  // The chain was given the addresses of status and stop and the directory's path, so it goes
  // before them. Declaring it as the last member gives the same order.
  ~Chain() { chain.reset(); }

  testsupport::TempDir dir;
  std::atomic<dev::core::SyncStatus> status{dev::core::SyncStatus::Syncing};
  std::atomic<bool> stop{false};
  std::shared_ptr<Block> genesis;
  std::unique_ptr<dev::core::Blockchain> chain;
};

TEST(SealCheck, BlockchainChecksSealsOnItsPoolWithItsCache) {
  VerifierPool verifiers(2);
  SignatureCache cache;
  dev::core::BlockchainOptions options;
  options.verifierPool = &verifiers;
  options.signatureCache = &cache;
  Chain node(options);
  // The genesis has height 1, so both blocks below are built at height 2 on this hash.
  const bytes<32> parent = node.genesis->header->getHash();

  Draft bad;
  bad.transactions[500] = badSignature(items().transactions[500], *items().transactions[501]);
  const std::shared_ptr<Block> badBlock = bad.seal(2, parent);
  {
    testsupport::LogCapture log;
    // Both blocks compete for the same height and parent; refusing this one must not keep the good
    // one from being accepted later.
    EXPECT_EQ(node.chain->submitBlock(badBlock, true), dev::core::BadSeal);
    EXPECT_EQ(log.messages(google::GLOG_WARNING),
              std::vector<std::string>{
                  "Seal check failed at transaction 500 of 970: signature does not verify"});
    EXPECT_EQ(log.messages(google::GLOG_ERROR),
              std::vector<std::string>{
                  "0 区块Seal验证不通过, height: 2, index: 2, votes count: 20, transaction count: "
                  "970, punish count: 10, hash: \x1b[36m#" +
                  badBlock->header->getHash().toString(false).substr(0, 8) + "…\x1b[0m"});
  }

  const std::vector<PoolAddResult> added =
      node.chain->transactionPool().addItems(items().transactions, &verifiers, &cache);
  ASSERT_EQ(added, std::vector<PoolAddResult>(c_transactions, PoolAddResult::Added));
  // Read after admission, so the 970 checks made there are left out of the difference.
  const int before = items().key.checks.load();
  EXPECT_EQ(node.chain->submitBlock(Draft().seal(2, parent), true), dev::core::Valid);
  EXPECT_EQ(items().key.checks.load() - before, 31);
  // The accepted block contains all 970 pooled transactions, so taking it in must empty the pool.
  EXPECT_EQ(node.chain->transactionPool().size(), 0u);
}

}  // namespace
