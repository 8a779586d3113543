// The synchroniser's decisions, driven by hand: no threads, no sockets, time
// given by the test.
#include <gtest/gtest.h>

#include "node/SyncFetcher.h"
#include "tests/core/ConsensusNet.h"

namespace {

using dev::core::Block;
using dev::core::SyncStatus;
using dev::node::SyncActions;
using dev::node::SyncFetcher;
using dev::node::SyncTime;
using dev::node::SyncTimings;
using namespace std::chrono_literals;

// The tests lean on the sizes of these two bounds. A gap of 49 blocks has to fit in one request,
// 299 missing blocks have to fill every request slot, and at least two requests must be allowed at
// once. Changing either constant can break the literal heights used below.
constexpr size_t c_batch = dev::node::c_syncBatchBlocks;
constexpr size_t c_inFlight = dev::node::c_syncRequestsInFlight;

// Blocks at indexes 2..n+1 (only their indexes matter here).
std::vector<std::shared_ptr<Block>> chainOf(size_t n) {
  // Position i holds index i + 2, so the chain starts right after a local index of 1. The headers
  // are not linked to one another, and the tests pass in the result of storing each block
  // themselves.
  std::vector<std::shared_ptr<Block>> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(std::make_shared<Block>(dev::core::Blockheader(i + 2, i + 2, {})));
  return out;
}

// One fetcher with a clock that moves only when a test adds to now. Each test, or each table case,
// builds its own, so no peer or request carries over.
struct Fixture {
  SyncTimings timings() {
    SyncTimings t;
    t.requestTimeout = 1s;
    t.statusInterval = 2s;
    t.ignorePeriod = 10s;
    t.alonePeriod = 3s;
    return t;
  }
  // timings() runs while fetcher is still being constructed, so it must not read that member; it
  // only fills a local.
  Fixture() : fetcher(timings()) {}

  // Each call returns fresh actions and leaves the clock alone. A status the fetcher wants comes
  // back in the result, and the test must pass it in itself on the next tick. The live list is how
  // the fetcher learns who is connected.
  SyncActions tick(uint64_t local, SyncStatus status, std::vector<std::string> live) {
    SyncActions out;
    fetcher.tick(now, local, status, live, out);
    return out;
  }

  SyncTime now = SyncTime() + 1000s;
  SyncFetcher fetcher;
};

TEST(SyncFetcher, AsksNewPeersForTheirIndexAndFetchesFromTheOneFurthestAhead) {
  Fixture f;
  SyncActions a = f.tick(1, SyncStatus::Behind, {"aa", "bb"});
  EXPECT_EQ(a.statusRequests, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_TRUE(a.blockRequests.empty());
  f.fetcher.onStatus("aa", 40, f.now);
  f.fetcher.onStatus("bb", 300, f.now);
  a = f.tick(1, SyncStatus::Behind, {"aa", "bb"});
  ASSERT_EQ(a.blockRequests.size(), c_inFlight);  // at the bound, not one more
  for (size_t i = 0; i < c_inFlight; ++i) {
    EXPECT_EQ(a.blockRequests[i].peer, "bb");
    EXPECT_EQ(a.blockRequests[i].from, 2 + i * c_batch);
    EXPECT_EQ(a.blockRequests[i].count, c_batch);
  }
  // A claim alone moves nothing; the first block, past our index on a
  // parent we hold and sealed by a validator, is the evidence.
  EXPECT_FALSE(a.status);
  SyncActions b;
  f.fetcher.onBlock("bb", chainOf(1)[0], dev::core::Valid, true, f.now, b);
  ASSERT_TRUE(b.status);
  EXPECT_EQ(*b.status, SyncStatus::Syncing);
  EXPECT_EQ(b.statusFrom, SyncStatus::Behind);
  EXPECT_EQ(b.stores.size(), 1u);
  // Nothing more while all requests are outstanding.
  a = f.tick(1, SyncStatus::Syncing, {"aa", "bb"});
  EXPECT_TRUE(a.blockRequests.empty());
  EXPECT_EQ(f.fetcher.requestsInFlight(), c_inFlight);
}

TEST(SyncFetcher, HandsBlocksOnInIndexOrderAndAsksForMoreAsRequestsComplete) {
  Fixture f;
  f.tick(1, SyncStatus::Behind, {"aa"});
  // The first round covers indexes 2 to 1 + c_batch * c_inFlight, which leaves exactly three
  // blocks for a later request.
  f.fetcher.onStatus("aa", 1 + c_batch * c_inFlight + 3, f.now);
  SyncActions a = f.tick(1, SyncStatus::Behind, {"aa"});
  ASSERT_EQ(a.blockRequests.size(), c_inFlight);
  const auto chain = chainOf(c_batch * c_inFlight + 3);
  // The second block first: held until the first arrives.
  SyncActions b;
  // b collects the actions of all the following calls, so the counts below are running totals, not
  // those of one call.
  f.fetcher.onBlock("aa", chain[1], f.now, b);
  EXPECT_TRUE(b.stores.empty());
  EXPECT_EQ(f.fetcher.bufferedBlocks(), 1u);
  f.fetcher.onBlock("aa", chain[0], f.now, b);
  ASSERT_EQ(b.stores.size(), 2u);
  EXPECT_EQ(b.stores[0].block, chain[0]);
  EXPECT_EQ(b.stores[1].block, chain[1]);
  EXPECT_EQ(f.fetcher.bufferedBlocks(), 0u);
  for (size_t i = 2; i < c_batch; ++i) f.fetcher.onBlock("aa", chain[i], f.now, b);
  EXPECT_TRUE(b.drops.empty());
  for (const auto& store : b.stores) f.fetcher.onStored(store, dev::core::Valid, f.now, b);
  // The first request is done: one more, for the last three blocks.
  a = f.tick(1 + c_batch, SyncStatus::Syncing, {"aa"});
  ASSERT_EQ(a.blockRequests.size(), 1u);
  EXPECT_EQ(a.blockRequests[0].from, 2 + c_batch * c_inFlight);
  EXPECT_EQ(a.blockRequests[0].count, 3u);
}

TEST(SyncFetcher, BlocksNobodyAskedForDropThePeer) {
  // An empty reason means the block must be accepted without a drop.
  struct Case {
    const char* name;
    std::string from;  // who sends it
    size_t position;   // of the chain (index position + 2)
    bool twice;
    std::string reason;
  };
  const size_t last = c_batch * c_inFlight - 1;  // the last index asked for
  // With n = c_batch * c_inFlight, position last is n - 1 and holds index n + 1, the end of the
  // requested range. The next position, last + 1, holds index n + 2, which equals last + 3 in the
  // expected text.
  const Case cases[] = {
      {"last index asked for", "aa", last, false, ""},
      {"one past it", "aa", last + 1, false,
       "sent block " + std::to_string(last + 3) + " that was not asked for"},
      {"a peer not fetched from", "bb", 0, false, "sent block 2 that was not asked for"},
      {"the same block twice", "aa", 0, true, "sent block 2 that was not asked for"},
  };
  const auto chain = chainOf(c_batch * c_inFlight + 1);
  for (const Case& c : cases) {
    Fixture f;
    f.tick(1, SyncStatus::Behind, {"aa", "bb"});
    // Height 1000 is enough to fill every request slot, so the bound sets the end of the range and
    // not the peer's height. The other peer is ahead too, but less far, so nothing is asked of it.
    f.fetcher.onStatus("aa", 1000, f.now);
    f.fetcher.onStatus("bb", 10, f.now);
    f.tick(1, SyncStatus::Behind, {"aa", "bb"});
    SyncActions a;
    f.fetcher.onBlock(c.from, chain[c.position], f.now, a);
    // Block 2 is the next one needed, so its first copy is taken at once and the second no longer
    // answers an open request.
    if (c.twice) f.fetcher.onBlock(c.from, chain[c.position], f.now, a);
    if (c.reason.empty()) {
      EXPECT_TRUE(a.drops.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(a.drops.size(), 1u) << c.name;
    EXPECT_EQ(a.drops[0].first, c.from) << c.name;
    EXPECT_EQ(a.drops[0].second, c.reason) << c.name;
  }
}

TEST(SyncFetcher, AStalledPeerIsIgnoredAndItsWorkGoesToAnother) {
  Fixture f;
  f.tick(1, SyncStatus::Behind, {"aa", "bb"});
  f.fetcher.onStatus("aa", 50, f.now);
  f.fetcher.onStatus("bb", 40, f.now);
  SyncActions a = f.tick(1, SyncStatus::Behind, {"aa", "bb"});
  ASSERT_EQ(a.blockRequests.size(), 1u);
  EXPECT_EQ(a.blockRequests[0].peer, "aa");
  // It backs its claim with block 2 (handed on, not yet stored), then
  // stalls.
  SyncActions first;
  f.fetcher.onBlock("aa", chainOf(1)[0], f.now, first);
  ASSERT_EQ(first.stores.size(), 1u);
  f.now += 999ms;
  a = f.tick(1, SyncStatus::Syncing, {"aa", "bb"});
  EXPECT_TRUE(a.ignores.empty());
  f.now += 1ms;  // the request timeout
  a = f.tick(1, SyncStatus::Syncing, {"aa", "bb"});
  ASSERT_EQ(a.ignores.size(), 1u);
  EXPECT_EQ(a.ignores[0].first, "aa");
  ASSERT_EQ(a.blockRequests.size(), 1u);
  EXPECT_EQ(a.blockRequests[0].peer, "bb");
  EXPECT_EQ(a.blockRequests[0].from, 2u);
  EXPECT_EQ(a.blockRequests[0].count, 39u);
  // A late block of the given-up request is let go without a drop.
  SyncActions late;
  f.fetcher.onBlock("aa", chainOf(45)[44], f.now, late);
  EXPECT_TRUE(late.drops.empty());
}

TEST(SyncFetcher, APeerThatLeavesHandsItsRequestsToAnother) {
  Fixture f;
  f.tick(1, SyncStatus::Behind, {"aa", "bb"});
  f.fetcher.onStatus("aa", 30, f.now);
  f.fetcher.onStatus("bb", 20, f.now);
  f.tick(1, SyncStatus::Behind, {"aa", "bb"});
  // Absence from the live list is enough: the clock has not moved, so no timeout is involved. The
  // new range is 2 to 20, 19 blocks.
  SyncActions a = f.tick(1, SyncStatus::Syncing, {"bb"});
  ASSERT_EQ(a.blockRequests.size(), 1u);
  EXPECT_EQ(a.blockRequests[0].peer, "bb");
  EXPECT_EQ(a.blockRequests[0].count, 19u);
}

TEST(SyncFetcher, ABlockFailingTheChainsChecksDropsThePeerOrLeavesItAlone) {
  struct Case {
    int result;
    std::string drop;    // the drop's reason, or empty
    std::string ignore;  // the reason it is left alone, or empty
  };
  const Case cases[] = {
      {dev::core::BadSeal, "sent block 3 that failed the chain's checks (result 12)", ""},
      {dev::core::WrongIndex, "sent block 3 that failed the chain's checks (result 6)", ""},
      {dev::core::UnknownParent, "sent block 3 that failed the chain's checks (result 3)", ""},
      {dev::core::HeightAboveClock, "", "block 3 does not fit our clock or rounds (result 9)"},
      {dev::core::WrongProposer, "", "block 3 does not fit our clock or rounds (result 5)"},
      {dev::core::NotValidator,
       "sent block 3 not sealed by a validator; its address is not fetched from for 60 s", ""},
      {dev::core::ConflictsWithFinal, "", "its chain conflicts with our final block 1 (block 3)"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.tick(1, SyncStatus::Behind, {"aa"});
    f.fetcher.onStatus("aa", 5, f.now);
    f.tick(1, SyncStatus::Behind, {"aa"});
    const auto chain = chainOf(4);
    SyncActions a;
    for (const auto& block : chain) f.fetcher.onBlock("aa", block, f.now, a);
    ASSERT_EQ(a.stores.size(), 4u);
    SyncActions b;
    f.fetcher.onStored(a.stores[0], dev::core::Valid, f.now, b);
    f.fetcher.onStored(a.stores[1], c.result, f.now, b);
    if (c.drop.empty()) {
      EXPECT_TRUE(b.drops.empty()) << c.result;
    } else {
      ASSERT_EQ(b.drops.size(), 1u) << c.result;
      EXPECT_EQ(b.drops[0].second, c.drop);
    }
    if (c.ignore.empty()) {
      EXPECT_TRUE(b.ignores.empty()) << c.result;
    } else {
      ASSERT_EQ(b.ignores.size(), 1u) << c.result;
      EXPECT_EQ(b.ignores[0].second, c.ignore);
    }
    // What was handed on after it is no longer wanted.
    EXPECT_FALSE(f.fetcher.current(a.stores[2].generation)) << c.result;
  }
}

TEST(SyncFetcher, AFirstBlockOnAnUnknownParentFetchesAgainFromFurtherDown) {
  Fixture f;
  f.tick(200, SyncStatus::Behind, {"aa"});
  f.fetcher.onStatus("aa", 210, f.now);
  SyncActions a = f.tick(200, SyncStatus::Behind, {"aa"});
  ASSERT_EQ(a.blockRequests.size(), 1u);
  EXPECT_EQ(a.blockRequests[0].from, 201u);
  auto block = std::make_shared<Block>(dev::core::Blockheader(201, 201, {}));
  SyncActions b;
  f.fetcher.onBlock("aa", block, f.now, b);
  ASSERT_EQ(b.stores.size(), 1u);
  f.fetcher.onStored(b.stores[0], dev::core::UnknownParent, f.now, b);
  EXPECT_TRUE(b.drops.empty());
  a = f.tick(200, SyncStatus::Syncing, {"aa"});
  // The same chain, from further down: still syncing, no new probe.
  EXPECT_FALSE(a.status);
  EXPECT_TRUE(f.fetcher.proven());
  ASSERT_EQ(a.blockRequests.size(), 2u);
  EXPECT_EQ(a.blockRequests[0].from, 201 - c_batch);
  EXPECT_EQ(a.blockRequests[1].from, 201u);
  EXPECT_EQ(a.blockRequests[1].count, 10u);
}

// The fetch goes down by one batch, then twice that, but never below the
// block after the final one; a first block there on an unknown parent means
// the peer's chain parts from ours at or below the final block: the peer is
// left alone.
TEST(SyncFetcher, AForkIsLookedForNoLowerThanTheBlockAfterTheFinalOne) {
  struct Case {
    uint64_t final;
    uint64_t restartFrom;  // 0: the peer is left alone instead
  };
  const Case cases[] = {
      {1, 201 - c_batch},
      {201 - c_batch - 1, 201 - c_batch},  // the floor is exactly the batch below
      {201 - c_batch, 201 - c_batch + 1},  // one past: the floor
      {199, 200},
      {200, 0},  // the first block asked for is the one after the final one
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fetcher.setFinalIndex(c.final);
    f.tick(200, SyncStatus::Behind, {"aa"});
    f.fetcher.onStatus("aa", 210, f.now);
    SyncActions a = f.tick(200, SyncStatus::Behind, {"aa"});
    ASSERT_EQ(a.blockRequests.size(), 1u);
    auto block = std::make_shared<Block>(dev::core::Blockheader(201, 201, {}));
    SyncActions b;
    f.fetcher.onBlock("aa", block, f.now, b);
    ASSERT_EQ(b.stores.size(), 1u);
    f.fetcher.onStored(b.stores[0], dev::core::UnknownParent, f.now, b);
    EXPECT_TRUE(b.drops.empty());
    a = f.tick(200, SyncStatus::Syncing, {"aa"});
    if (c.restartFrom == 0) {
      ASSERT_EQ(b.ignores.size(), 1u) << c.final;
      EXPECT_EQ(b.ignores[0].second, "its chain conflicts with our final block 200 (block 201)");
      EXPECT_TRUE(a.blockRequests.empty()) << c.final;
    } else {
      EXPECT_TRUE(b.ignores.empty()) << c.final;
      ASSERT_FALSE(a.blockRequests.empty()) << c.final;
      EXPECT_EQ(a.blockRequests[0].from, c.restartFrom) << c.final;
    }
  }
}

TEST(SyncFetcher, BehindWithNobodyAheadIsInStepOnceEveryPeerAnswered) {
  Fixture f;
  SyncActions a = f.tick(7, SyncStatus::Behind, {"aa", "bb"});
  EXPECT_FALSE(a.status);
  f.fetcher.onStatus("aa", 7, f.now);
  a = f.tick(7, SyncStatus::Behind, {"aa", "bb"});
  EXPECT_FALSE(a.status);  // bb has not answered
  // Height 6 is below ours and still counts as an answer; what matters is that no peer is left
  // unheard and none is ahead.
  f.fetcher.onStatus("bb", 6, f.now);
  a = f.tick(7, SyncStatus::Behind, {"aa", "bb"});
  ASSERT_TRUE(a.status);
  EXPECT_EQ(*a.status, SyncStatus::InStep);
  EXPECT_TRUE(a.caughtUp);
}

TEST(SyncFetcher, BehindAloneWaitsForTheAlonePeriod) {
  Fixture f;
  EXPECT_FALSE(f.tick(1, SyncStatus::Behind, {}).status);
  // The wait counts from the first tick without peers. At 2999ms it still holds, and at exactly 3s
  // it ends.
  f.now += 2999ms;
  EXPECT_FALSE(f.tick(1, SyncStatus::Behind, {}).status);
  f.now += 1ms;
  const SyncActions a = f.tick(1, SyncStatus::Behind, {});
  ASSERT_TRUE(a.status);
  EXPECT_EQ(*a.status, SyncStatus::InStep);
}

TEST(SyncFetcher, InStepOneBlockBehindWaitsAStatusIntervalBeforeFetching) {
  Fixture f;
  f.tick(9, SyncStatus::InStep, {"aa"});
  f.fetcher.onStatus("aa", 10, f.now);
  EXPECT_TRUE(f.tick(9, SyncStatus::InStep, {"aa"}).blockRequests.empty());
  // Being one block behind is acted on only after a full status interval. The peer then repeats
  // height 10, and the request is for that single block.
  f.now += 2s;
  f.fetcher.onStatus("aa", 10, f.now);
  const SyncActions a = f.tick(9, SyncStatus::InStep, {"aa"});
  ASSERT_EQ(a.blockRequests.size(), 1u);
  EXPECT_EQ(a.blockRequests[0].from, 10u);
  EXPECT_EQ(a.blockRequests[0].count, 1u);
  // Two ahead: at once; a missing parent: at once, after asking everyone.
  Fixture g;
  g.tick(9, SyncStatus::InStep, {"aa"});
  g.fetcher.onStatus("aa", 11, g.now);
  EXPECT_EQ(g.tick(9, SyncStatus::InStep, {"aa"}).blockRequests.size(), 1u);
  Fixture h;
  h.tick(9, SyncStatus::InStep, {"aa"});
  h.fetcher.onStatus("aa", 9, h.now);
  EXPECT_TRUE(h.tick(9, SyncStatus::InStep, {"aa"}).statusRequests.empty());
  // 100ms is well within the status interval, so the new status request comes from the missing
  // parent and not from the regular schedule. The peer is then only one block ahead, but the usual
  // wait is skipped.
  h.now += 100ms;
  h.fetcher.onMissingParent(10, h.now);
  const SyncActions asked = h.tick(9, SyncStatus::InStep, {"aa"});
  EXPECT_EQ(asked.statusRequests, std::vector<std::string>{"aa"});
  h.fetcher.onStatus("aa", 10, h.now);
  EXPECT_EQ(h.tick(9, SyncStatus::InStep, {"aa"}).blockRequests.size(), 1u);
}

// Three sessions: two IDs at one address, one at another.
std::vector<dev::node::SyncPeer> peersAt() {
  return {{"h", "10.0.0.1"}, {"s1", "10.0.0.9"}, {"s2", "10.0.0.9"}};
}

TEST(SyncFetcher, AClaimNeverBackedDropsThePeerAndBansItsAddressAtTheTimeout) {
  Fixture f;
  SyncActions a;
  f.fetcher.tick(f.now, 10, SyncStatus::InStep, peersAt(), a);
  f.fetcher.onStatus("h", 30, f.now);
  f.fetcher.onStatus("s1", 1000000000, f.now);
  f.fetcher.onStatus("s2", 1000000000, f.now);
  a = SyncActions();
  f.fetcher.tick(f.now, 10, SyncStatus::InStep, peersAt(), a);
  ASSERT_FALSE(a.blockRequests.empty());
  EXPECT_EQ(a.blockRequests[0].peer, "s1");
  EXPECT_EQ(a.blockRequests[0].from, 11u);
  // Probing takes no part away: the node stays in step.
  EXPECT_FALSE(a.status);
  // At the bound: still asked, nothing dropped.
  f.now += 999ms;
  a = SyncActions();
  f.fetcher.tick(f.now, 10, SyncStatus::InStep, peersAt(), a);
  EXPECT_TRUE(a.drops.empty());
  EXPECT_FALSE(a.status);
  // One past it: dropped, and its address banned for every ID.
  f.now += 1ms;
  a = SyncActions();
  f.fetcher.tick(f.now, 10, SyncStatus::InStep, peersAt(), a);
  ASSERT_EQ(a.drops.size(), 1u);
  EXPECT_EQ(a.drops[0].first, "s1");
  EXPECT_EQ(a.drops[0].second,
            "claimed index 1000000000 and brought no block past ours sealed by a validator within "
            "the request timeout; its address is not fetched from for 60 s");
  EXPECT_TRUE(f.fetcher.banned("10.0.0.9", f.now));
  EXPECT_FALSE(f.fetcher.banned("10.0.0.1", f.now));
  // The other ID at that address counts for nothing: the honest peer is
  // asked next.
  ASSERT_FALSE(a.blockRequests.empty());
  EXPECT_EQ(a.blockRequests[0].peer, "h");
  EXPECT_FALSE(a.status);
  // A new session at the banned address is not even asked for its index.
  std::vector<dev::node::SyncPeer> more = peersAt();
  more.push_back({"s3", "10.0.0.9"});
  a = SyncActions();
  f.fetcher.tick(f.now, 10, SyncStatus::InStep, more, a);
  for (const std::string& asked : a.statusRequests) EXPECT_NE(asked, "s3");
  // The ban ends after the ban period, at its bound.
  EXPECT_TRUE(f.fetcher.banned("10.0.0.9", f.now + 60s - 1ms));
  EXPECT_FALSE(f.fetcher.banned("10.0.0.9", f.now + 60s));
}

TEST(SyncFetcher, ClaimsFromManyIdsOfOneAddressCostOneRequestTimeout) {
  Fixture f;
  std::vector<dev::node::SyncPeer> live{{"honest", "10.0.0.1"}};
  for (int i = 0; i < 32; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "id%02d", i);
    live.push_back({id, "10.0.0.9"});
  }
  SyncActions a;
  f.fetcher.tick(f.now, 10, SyncStatus::Behind, live, a);
  // At most c_syncPeersPerAddress of one address are kept, and asked.
  ASSERT_EQ(dev::node::c_syncPeersPerAddress, 16u);
  EXPECT_EQ(a.statusRequests.size(), 1u + dev::node::c_syncPeersPerAddress);
  for (const std::string& id : a.statusRequests) {
    f.fetcher.onStatus(id, id == "honest" ? 10 : 1000000000, f.now);
  }
  size_t drops = 0;
  bool inStep = false;
  for (int step = 0; step < 100 && !inStep; ++step) {
    f.now += 100ms;
    a = SyncActions();
    f.fetcher.tick(f.now, 10, SyncStatus::Behind, live, a);
    drops += a.drops.size();
    inStep = a.status && *a.status == SyncStatus::InStep;
    // Fresh answers from the honest peer, the only one still asked.
    for (const std::string& id : a.statusRequests) {
      EXPECT_EQ(id, "honest");
      f.fetcher.onStatus(id, 10, f.now);
    }
  }
  EXPECT_TRUE(inStep);
  EXPECT_EQ(drops, 1u);
}

TEST(SyncFetcher, OnlyBlocksOfValidatorsOnAChainWeHoldAreEvidence) {
  struct Case {
    const char* name;
    int sealCheck;
    bool parentStored;
    uint64_t local;
    std::string drop;  // empty: no drop
    bool syncing;
  };
  const std::string banned = "; its address is not fetched from for 60 s";
  const Case cases[] = {
      {"a validator's block on our tip", dev::core::Valid, true, 10, "", true},
      {"a block of a key outside the validators", dev::core::NotValidator, true, 10,
       "sent block 11 not sealed by a validator" + banned, false},
      {"a block whose seal does not verify", dev::core::BadSeal, true, 10,
       "sent block 11 whose seal does not verify" + banned, false},
      {"a block on a parent we do not hold", dev::core::Valid, false, 10, "", false},
      {"a chain not on our genesis block", dev::core::Valid, false, 1,
       "sent a chain that does not start at our genesis block" + banned, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::vector<dev::node::SyncPeer> live{{"aa", "10.0.0.5"}};
    SyncActions a;
    f.fetcher.tick(f.now, c.local, SyncStatus::InStep, live, a);
    f.fetcher.onStatus("aa", 40, f.now);
    a = SyncActions();
    f.fetcher.tick(f.now, c.local, SyncStatus::InStep, live, a);
    ASSERT_FALSE(a.blockRequests.empty()) << c.name;
    auto block = std::make_shared<Block>(dev::core::Blockheader(c.local + 1, c.local + 1, {}));
    SyncActions b;
    f.fetcher.onBlock("aa", block, c.sealCheck, c.parentStored, f.now, b);
    if (c.drop.empty()) {
      EXPECT_TRUE(b.drops.empty()) << c.name;
    } else {
      ASSERT_EQ(b.drops.size(), 1u) << c.name;
      EXPECT_EQ(b.drops[0].second, c.drop) << c.name;
      EXPECT_TRUE(f.fetcher.banned("10.0.0.5", f.now)) << c.name;
    }
    EXPECT_EQ(b.status.has_value(), c.syncing) << c.name;
    if (c.syncing) {
      EXPECT_EQ(*b.status, SyncStatus::Syncing) << c.name;
      EXPECT_EQ(b.statusFrom, SyncStatus::InStep) << c.name;
      EXPECT_EQ(b.stores.size(), 1u) << c.name;
    } else {
      EXPECT_TRUE(b.stores.empty()) << c.name;
    }
  }
  // On a parent we do not hold: the fetch starts again further down, the
  // peer kept, and a run from a parent we hold past our index is evidence.
  Fixture f;
  const std::vector<dev::node::SyncPeer> live{{"aa", "10.0.0.5"}};
  SyncActions a;
  f.fetcher.tick(f.now, 200, SyncStatus::InStep, live, a);
  f.fetcher.onStatus("aa", 210, f.now);
  a = SyncActions();
  f.fetcher.tick(f.now, 200, SyncStatus::InStep, live, a);
  SyncActions b;
  f.fetcher.onBlock("aa", std::make_shared<Block>(dev::core::Blockheader(201, 201, {})),
                    dev::core::Valid, false, f.now, b);
  EXPECT_TRUE(b.drops.empty());
  a = SyncActions();
  f.fetcher.tick(f.now, 200, SyncStatus::InStep, live, a);
  ASSERT_EQ(a.blockRequests.size(), 2u);
  const uint64_t from = a.blockRequests[0].from;
  EXPECT_EQ(from, 201 - c_batch);
  SyncActions c;
  for (uint64_t index = from; index <= 200; ++index) {
    f.fetcher.onBlock("aa", std::make_shared<Block>(dev::core::Blockheader(index, index, {})),
                      dev::core::Valid, index == from, f.now, c);
    EXPECT_FALSE(c.status) << index;  // not past our index yet
  }
  f.fetcher.onBlock("aa", std::make_shared<Block>(dev::core::Blockheader(201, 201, {})),
                    dev::core::Valid, false, f.now, c);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(*c.status, SyncStatus::Syncing);
  EXPECT_EQ(c.stores.size(), c_batch + 1);
}

TEST(SyncFetcher, BannedAddressesAreBounded) {
  SyncTimings t;
  t.requestTimeout = 1s;
  t.banPeriod = 100000s;
  SyncFetcher fetcher(t);
  SyncTime now = SyncTime() + 1000s;
  auto banOne = [&](size_t i) {
    const std::string id = "id" + std::to_string(i);
    const std::vector<dev::node::SyncPeer> live{{id, "addr" + std::to_string(i)}};
    SyncActions a;
    fetcher.tick(now, 10, SyncStatus::InStep, live, a);
    fetcher.onStatus(id, 1000, now);
    fetcher.tick(now, 10, SyncStatus::InStep, live, a);
    now += 1s;
    fetcher.tick(now, 10, SyncStatus::InStep, live, a);
    ASSERT_EQ(a.drops.size(), 1u) << i;
  };
  ASSERT_EQ(dev::node::c_syncMaxBannedAddresses, 1024u);
  for (size_t i = 0; i < 1024; ++i) banOne(i);
  EXPECT_EQ(fetcher.bannedAddresses(), 1024u);
  EXPECT_TRUE(fetcher.banned("addr0", now));
  banOne(1024);
  EXPECT_EQ(fetcher.bannedAddresses(), 1024u);
  // The ban that ends first is forgotten.
  EXPECT_FALSE(fetcher.banned("addr0", now));
  EXPECT_TRUE(fetcher.banned("addr1", now));
  EXPECT_TRUE(fetcher.banned("addr1024", now));
}

TEST(SyncFetcher, AStatusMoveNamesTheStateItWasDecidedOn) {
  Fixture f;
  SyncActions a = f.tick(7, SyncStatus::Syncing, {"aa"});
  // Nobody ahead while Syncing: back in step, from Syncing.
  ASSERT_TRUE(a.status);
  EXPECT_EQ(*a.status, SyncStatus::InStep);
  EXPECT_EQ(a.statusFrom, SyncStatus::Syncing);
  EXPECT_TRUE(a.caughtUp);
}

}  // namespace
