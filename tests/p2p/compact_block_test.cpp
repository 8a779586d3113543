// The compact block messages: their exact bytes, what reads back, and what
// the readers refuse.
#include "p2p/compact_block.h"

#include <gtest/gtest.h>

#include "proto/message.pb.h"
#include "tests/p2p/WireBytes.h"

namespace {

using dev::p2p::BlockRequest;
using dev::p2p::CompactBlock;
using dev::p2p::CompactKind;
using dev::utils::bytes;
using p2ptest::bytesOf;
using p2ptest::lengthDelimited;
using p2ptest::ptr;

// One repeated byte per value, so each header field below has its own filler and a writer that
// swaps two fields changes the expected bytes.
bytes<32> filled32(uint8_t v) {
  bytes<32> b;
  for (size_t i = 0; i < 32; ++i) b.data()[i] = v;
  return b;
}
bytes<64> filled64(uint8_t v) {
  bytes<64> b;
  for (size_t i = 0; i < 64; ++i) b.data()[i] = v;
  return b;
}

// Height 5, index 4, key 0x11.., parent 0x22.., hash 0x33.., signature
// 0x44.., timestamp 0, no extra data.
std::shared_ptr<dev::core::Blockheader> header() {
  auto h = std::make_shared<dev::core::Blockheader>(5, 4, filled64(0x11));
  // A zero timestamp is proto3's default and takes no bytes, which is why c_headerBytes stops
  // after the signature. Any other value would add a field and break each exact comparison below.
  h->setTimestamp(0);
  h->setParentHash(filled32(0x22));
  h->setHash(filled32(0x33));
  h->setSignature(filled64(0x44));
  return h;
}

// Tag and value pairs for fields 1 to 6: height and index as varints, then key, parent, hash and
// signature, each with a one-byte length (0x40 = 64, 0x20 = 32).
const std::string c_headerBytes = std::string("\x08\x05\x10\x04", 4) + "\x1a\x40" +
                                  std::string(64, '\x11') + "\x22\x20" + std::string(32, '\x22') +
                                  "\x2a\x20" + std::string(32, '\x33') + "\x32\x40" +
                                  std::string(64, '\x44');
// The header as field 3 of the outer message. Its length is 4 + 66 + 34 + 34 + 66 = 204, as a
// varint 0xcc 0x01 (204 = 76 + 1 * 128). Must stay below c_headerBytes, since globals in one
// source file are initialised in order.
const std::string c_headerField = std::string("\x1a\xcc\x01", 3) + c_headerBytes;

TEST(CompactBlock, AnnouncementIsWrittenFieldByField) {
  CompactBlock m;
  m.header = header();
  m.transactionHashes = {filled32(0xaa), filled32(0xbb)};
  // Type 12, sender "x", the header, then both hashes run together in one field 5 of 0x40 = 64
  // bytes. The kind is not written for an announcement.
  const std::string expected = std::string("\x08\x0c\x12\x01x", 5) + c_headerField + "\x2a\x40" +
                               std::string(32, '\xaa') + std::string(32, '\xbb');
  EXPECT_EQ(bytesOf(dev::p2p::writeCompactBlock("x", m)), expected);

  // The reader accepts a trailing line end, and wireBytes counts those two bytes as well. The
  // joined string dies at the end of this statement, so the result must not point into it.
  auto read = dev::p2p::readCompactBlock(ptr(expected + "\r\n"), expected.size() + 2);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, CompactKind::Announce);
  EXPECT_EQ(read->from, "x");
  EXPECT_EQ(read->header->getHash(), filled32(0x33));
  EXPECT_EQ(read->header->getHeight(), 5u);
  EXPECT_EQ(read->transactionHashes, (std::vector<bytes<32>>{filled32(0xaa), filled32(0xbb)}));
  EXPECT_EQ(read->wireBytes, expected.size() + 2);
}

TEST(CompactBlock, RequestsAreWrittenFieldByField) {
  BlockRequest r;
  r.header = header();
  r.positions = {1, 300};
  // Positions are packed varints in field 4, three bytes in all: 1 is 0x01, and 300 = 44 + 2 * 128
  // is 0xac 0x02.
  const std::string some = std::string("\x08\x0d\x12\x01x", 5) + c_headerField + "\x22\x03\x01\xac\x02";
  EXPECT_EQ(bytesOf(dev::p2p::writeBlockRequest("x", r)), some);
  auto read = dev::p2p::readBlockRequest(ptr(some), some.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->positions, (std::vector<uint32_t>{1, 300}));
  EXPECT_FALSE(read->whole);

  // Cleared because a request either lists positions or asks for the whole block; the reader
  // refuses one that does both.
  r.positions.clear();
  r.whole = true;
  const std::string whole = std::string("\x08\x0d\x12\x01x", 5) + c_headerField + "\x28\x01";
  EXPECT_EQ(bytesOf(dev::p2p::writeBlockRequest("x", r)), whole);
  read = dev::p2p::readBlockRequest(ptr(whole + "\r\n"), whole.size() + 2);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->whole);
}

TEST(CompactBlock, NotHeldAndItemsReadBack) {
  CompactBlock none;
  none.kind = CompactKind::NotHeld;
  none.header = header();
  // Field 4 holds the kind, here 2 for NotHeld; Items is 1.
  const std::string expected = std::string("\x08\x0c\x12\x01x", 5) + c_headerField + "\x20\x02";
  EXPECT_EQ(bytesOf(dev::p2p::writeCompactBlock("x", none)), expected);

  CompactBlock items;
  items.kind = CompactKind::Items;
  items.header = header();
  auto tx = std::make_shared<dev::core::Transaction>();
  tx->hash = filled32(0x55);
  tx->data = filled64(0x66);
  items.positions = {7};
  items.transactions = {tx};
  // Items are checked by reading them back, not against exact bytes.
  const std::string bytesItems = bytesOf(dev::p2p::writeCompactBlock("x", items));
  auto read = dev::p2p::readCompactBlock(ptr(bytesItems), bytesItems.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, CompactKind::Items);
  EXPECT_EQ(read->positions, (std::vector<uint32_t>{7}));
  ASSERT_EQ(read->transactions.size(), 1u);
  EXPECT_EQ(read->transactions[0]->hash, filled32(0x55));
  EXPECT_EQ(read->transactions[0]->data, filled64(0x66));
}

// Builds a type-12 message by hand from the common fields and `rest`.
std::string inv(const std::string& rest, bool withHeader = true) {
  return std::string("\x08\x0c\x12\x01x", 5) + (withHeader ? c_headerField : "") + rest;
}
// Varints back to back, low seven bits first, with the high bit set on all but the last byte of a
// value. There is no tag or length; lengthDelimited adds those.
std::string packed(const std::vector<uint32_t>& values) {
  std::string out;
  for (uint32_t v : values) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

TEST(CompactBlock, RefusesWhatIsNotInTheLayout) {
  // Each case departs from inv(""), which the last check shows is readable, so the refusal comes
  // from the named change. "Cut short" promises 64 bytes and supplies one.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"no header", inv("", false)},
      {"hashes not a multiple of 32", inv(lengthDelimited('\x2a', std::string(33, '\x01')))},
      {"unknown kind", inv("\x20\x03")},
      {"items without transactions", inv(std::string("\x20\x01", 2) + lengthDelimited('\x42', packed({1})))},
      {"hashes in an answer", inv(std::string("\x20\x01", 2) + lengthDelimited('\x2a', std::string(32, '\x01')))},
      {"positions in an announcement", inv(lengthDelimited('\x42', packed({1})))},
      {"cut short", inv("\x2a\x40\x01")},
      {"another type", std::string("\x08\x07\x12\x01x", 5) + c_headerField},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(dev::p2p::readCompactBlock(ptr(c.second), c.second.size())) << c.first;
  // An announcement without hashes is valid.
  EXPECT_TRUE(dev::p2p::readCompactBlock(ptr(inv("")), inv("").size()));
}

// The type 13 counterpart of inv, always with a header.
std::string request(const std::string& rest) {
  return std::string("\x08\x0d\x12\x01x", 5) + c_headerField + rest;
}

TEST(CompactBlock, RequestsWithinTheBoundAreRead) {
  std::vector<uint32_t> positions;
  for (uint32_t i = 0; i < dev::p2p::c_compactMaxMissing; ++i) positions.push_back(i);
  const std::string atBound = request(lengthDelimited('\x22', packed(positions)));
  auto read = dev::p2p::readBlockRequest(ptr(atBound), atBound.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->positions.size(), dev::p2p::c_compactMaxMissing);
  // The next number up keeps the list ascending, so only the count, now one past the bound, can
  // cause the refusal.
  positions.push_back(dev::p2p::c_compactMaxMissing);
  const std::string past = request(lengthDelimited('\x22', packed(positions)));
  EXPECT_FALSE(dev::p2p::readBlockRequest(ptr(past), past.size()));

  // Equal neighbours are refused too: positions must rise strictly.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"neither", request("")},
      {"both", request(lengthDelimited('\x22', packed({1})) + "\x28\x01")},
      {"not ascending", request(lengthDelimited('\x22', packed({2, 2})))},
      {"descending", request(lengthDelimited('\x22', packed({3, 1})))},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(dev::p2p::readBlockRequest(ptr(c.second), c.second.size())) << c.first;
}

TEST(CompactBlock, AnnouncementOfAStoredBlockListsItsItemsInOrder) {
  dev::core::Block block(*header());
  std::vector<std::shared_ptr<dev::core::Transaction>> txs;
  for (uint8_t v : {0x01, 0x02, 0x03}) {
    txs.push_back(std::make_shared<dev::core::Transaction>());
    txs.back()->hash = filled32(v);
  }
  block.setTransactions(txs);
  const CompactBlock m = dev::p2p::compactAnnouncement(block);
  EXPECT_EQ(m.transactionHashes, (std::vector<bytes<32>>{filled32(1), filled32(2), filled32(3)}));
  // The hash set on the header is carried over as it is, not worked out again from the block's
  // contents.
  EXPECT_EQ(m.header->getHash(), filled32(0x33));
}

}  // namespace
