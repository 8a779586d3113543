// Proposed blocks stay within what peers and the ledger can take: a flood of
// pooled votes gives a block that fits one frame of the frame codec and reads
// back from the ledger, and what does not fit stays pooled.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/SealEngine.h"
#include "core/blockchain.h"
#include "p2p/block_wire.h"
#include "p2p/codec/ztTcpCodec.h"
#include "tests/core/ConsensusNet.h"

namespace {

using namespace consensustest;

// A block travels as one frame; the block bound is the frame's.
static_assert(dev::core::c_maxBlockBytes == dev::p2p::ZtTcpCodec::maxFrameLength,
              "a block of c_maxBlockBytes must fit one frame");

// `count` votes with distinct made-up hashes (the pool has no verify key),
// each with the given number and proof texts and timestamp.
// Votes of one validator's key (a proposal carries no other key's).
std::vector<std::shared_ptr<Vote>> floodOfVotes(size_t count, const std::string& text,
                                                uint64_t timestamp,
                                                const dev::utils::bytes<64>& validator) {
  std::vector<std::shared_ptr<Vote>> out;
  out.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    auto vote = std::make_shared<Vote>();
    vote->timestamp = timestamp;
    vote->number = text;
    vote->proof = text;
    vote->publicKey = validator;
    for (int i = 0; i < 4; ++i) vote->hash.data()[i] = static_cast<uint8_t>(n >> (8 * i));
    vote->hash.data()[31] = 0x9e;
    out.push_back(vote);
  }
  return out;
}

TEST(Proposal, AVoteFloodGivesABlockThatFitsOneFrameAndReadsBack) {
  struct Case {
    std::string name;
    size_t votes;
    std::string text;
    uint64_t timestamp;
  };
  // Generated votes take 307 bytes in a block, so 40,000 make 12.3 MB; the
  // smallest possible ones take 169, and 70,000 of them are more items than
  // a block can be read back with (62,045).
  for (const Case& c : {Case{"generated votes", 40000, std::string(64, 'a'), c_genesisTime},
                        Case{"smallest votes", 70000, std::string(), 0}}) {
    Net net(0);
    net.clock->set(timeOfHeight(2));
    std::atomic<SyncStatus> status{SyncStatus::InStep};
    std::atomic<bool> stop{false};
    Blockchain chain(net.genesis, net.keys[0].get(), 100, net.dir / "p",
                     dev::db::DatabaseKind::MemoryDB, nullptr, nullptr, c_interval, &status,
                     nullptr, &stop, net.options());
    size_t added = 0;
    for (const auto& vote : floodOfVotes(c.votes, c.text, c.timestamp, net.keys[1]->getPublicKey()))
      added += chain.votePool().addItem(vote) == dev::core::PoolAddResult::Added ? 1 : 0;
    ASSERT_EQ(added, c.votes) << c.name;

    const std::shared_ptr<Block> block = chain.engine().proposeNewBlock(2);
    const std::unique_ptr<BlockProto> sealed(block->toProto(true));
    const size_t bytes = sealed->ByteSizeLong();
    // 10 MiB of frame payload less 4096 bytes for the rest of the message.
    EXPECT_LE(bytes, 10481664u) << c.name;
    EXPECT_GT(bytes, 10481664u - 400) << c.name << ": the block is filled up to the bound";
    EXPECT_LE(block->getVotes().size(), 62045u) << c.name;
    EXPECT_EQ(block->getVotes().size() + chain.votePool().size(), c.votes) << c.name;

    // As a block message with a long sender, plus the frame's "\r\n".
    const std::string from = "enode://" + std::string(1000, 'f') + "@127.0.0.1:30303";
    const dev::p2p::SerializedMessage message =
        dev::p2p::writeBlockMessage(7, from, 3, block.get());
    EXPECT_LE(static_cast<size_t>(message.second) + 2, 10485760u) << c.name;

    ASSERT_TRUE(chain.ledger().storageNewBlock(block)) << c.name;
    const std::shared_ptr<Block> read = chain.ledger().getBlock(block->header->getHash());
    ASSERT_NE(read, nullptr) << c.name;
    EXPECT_EQ(read->getVotes().size(), block->getVotes().size()) << c.name;
    // The next proposal takes what was left.
    net.clock->set(timeOfHeight(3));
    chain.engine().tick();
    const std::shared_ptr<Block> next = chain.engine().proposeNewBlock(3);
    EXPECT_EQ(block->getVotes().size() + next->getVotes().size() + chain.votePool().size(), c.votes)
        << c.name;
    EXPECT_GT(next->getVotes().size(), 0u) << c.name;
  }
}

}  // namespace
