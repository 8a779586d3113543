// Block messages written and read without the message tree: the written
// bytes are the library's, byte for byte; the hand decoder takes exactly the
// written layout and reads what the library reads; everything else goes to
// the library, with its WARNING lines logged once.
#include "p2p/block_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/core/RecordTestBytes.h"
#include "tests/p2p/WireBytes.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace dev::p2p;
using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Punish;
using dev::core::Transaction;
using dev::core::Vote;
using p2ptest::bytesOf;
using p2ptest::lengthDelimited;
using p2ptest::ptr;
using recordtest::filled;
using recordtest::hexBytes;
using recordtest::repeat;

// Hash, signature and data are filled with fill + 1, + 2 and + 3, so a decoder that swaps two
// fields of the same width gives different bytes. With the default fill they are 02, 03 and 04.
// Callers space their fills at least four apart (0x01, 0x05, 0x09) to keep the transactions of one
// block distinguishable too.
std::shared_ptr<Transaction> transaction(uint64_t timestamp, uint8_t fill = 0x01) {
  auto t = std::make_shared<Transaction>();
  t->timestamp = timestamp;
  t->publicKey = filled<64>(fill);
  t->hash = filled<32>(static_cast<uint8_t>(fill + 1));
  t->signature = filled<64>(static_cast<uint8_t>(fill + 2));
  t->data = filled<64>(static_cast<uint8_t>(fill + 3));
  return t;
}

// Public key, hash and signature get three different fill bytes, and number and proof two
// different strings, so a field written under the wrong tag shows in the byte comparison.
std::shared_ptr<Vote> vote() {
  auto v = std::make_shared<Vote>();
  v->timestamp = 1;
  v->publicKey = filled<64>(0x11);
  v->hash = filled<32>(0x22);
  v->signature = filled<64>(0x33);
  v->number = "ab";
  v->proof = "cd";
  return v;
}

// The argument is the number of evidence entries, left as resize() makes them. A caller can thus
// get a punishment with no evidence field at all (0) or with a repeated one (2 or 3).
std::shared_ptr<Punish> punish(size_t evidence) {
  auto p = std::make_shared<Punish>(filled<32>(0x0a), filled<64>(0x0b), filled<32>(0x0c),
                                    filled<64>(0x0d));
  p->timestamp = 5;
  p->height = 7;
  p->publicKey = filled<64>(0x0e);
  p->hash = filled<32>(0x0f);
  p->signature = filled<64>(0x10);
  p->evidence.resize(evidence);
  return p;
}

// The header is filled in completely before the Block is built from it. Its contents are fixed,
// and headerField() depends on that: a header value that takes more or fewer bytes here changes
// the length which headerField() spells out by hand.
std::shared_ptr<Block> block(std::vector<std::shared_ptr<Transaction>> txs,
                             std::vector<std::shared_ptr<Vote>> votes = {},
                             std::vector<std::shared_ptr<Punish>> punishes = {}) {
  auto h = Blockheader(1, 2, filled<64>(0x44));
  h.setTimestamp(3);
  h.setParentHash(filled<32>(0x55));
  h.setHash(filled<32>(0x66));
  h.setSignature(filled<64>(0x77));
  auto b = std::make_shared<Block>(h);
  b->setTransactions(txs);
  b->setVotes(votes);
  b->setPunishes(punishes);
  return b;
}

// What the protocol-buffer library writes for the same message.
std::string libraryBytes(int32_t type, const std::string& from, uint32_t ttl,
                         const std::shared_ptr<Block>& b) {
  NewBlockMessageProto m;
  m.set_type(static_cast<MessageType>(validMessageType(type)));
  m.set_from(from);
  m.set_ttl(ttl);
  // toProto() hands back a raw pointer that the caller owns, and set_allocated_block() passes that
  // ownership to the message. A null block leaves the field unset, so nothing is written for it,
  // not even a zero length.
  if (b) m.set_allocated_block(b->toProto(true));
  return m.SerializeAsString();
}

// A block as comparable bytes (its sealed encoding).
std::string sealed(const std::shared_ptr<Block>& b) {
  // Nothing takes this message over, so the unique_ptr has to free what toProto() allocated.
  std::unique_ptr<BlockProto> p(b->toProto(true));
  return p->SerializeAsString();
}

// Builds the header as it stands at the front of a block: tag, length, bytes. The length is a
// literal, so this fits just the headers made by block(). Three one-byte varints with their tags
// take 6 bytes, two hashes 34 each, key and signature 66 each: 206 in all, and 206 = 0x4e + 128
// gives ce 01.
std::string headerField(const std::shared_ptr<Block>& b) {
  std::unique_ptr<BlockheaderProto> h(b->header->toProto(true));
  const std::string bytes = h->SerializeAsString();
  // 206 bytes: a two-byte length.
  return hexBytes("0a ce 01") + bytes;
}

TEST(BlockWire, TransactionsWrittenByHand) {
  // One transaction with timestamp 9, one with timestamp 0 (left out), one
  // with a three-byte timestamp: 2^20 = 80 80 40.
  auto b = block({transaction(9), transaction(0, 0x05), transaction(1u << 20, 0x09)});
  // The length after the tag 1a covers the fields that follow: 2 for the timestamp, 66 for the
  // key, 34 for the hash, 66 for the signature and 66 for the data. That is 234 = 0x6a + 128,
  // hence ea 01.
  const std::string tx9 = hexBytes("1a ea 01 08 09 12 40") + repeat(0x01, 64) + hexBytes("1a 20") +
                          repeat(0x02, 32) + hexBytes("22 40") + repeat(0x03, 64) +
                          hexBytes("2a 40") + repeat(0x04, 64);
  // A zero timestamp is not written, so its two bytes are missing from the length: 232, or e8 01.
  // The three-byte timestamp below adds four bytes to 232 instead and gives 236, or ec 01.
  const std::string tx0 = hexBytes("1a e8 01 12 40") + repeat(0x05, 64) + hexBytes("1a 20") +
                          repeat(0x06, 32) + hexBytes("22 40") + repeat(0x07, 64) +
                          hexBytes("2a 40") + repeat(0x08, 64);
  const std::string txBig = hexBytes("1a ec 01 08 80 80 40 12 40") + repeat(0x09, 64) +
                            hexBytes("1a 20") + repeat(0x0a, 32) + hexBytes("22 40") +
                            repeat(0x0b, 64) + hexBytes("2a 40") + repeat(0x0c, 64);
  const std::string body = headerField(b) + tx9 + tx0 + txBig;
  // 209 + 237 + 235 + 239 = 920 = 98 07.
  ASSERT_EQ(body.size(), 920u);
  // The ttl is 0 and so has no bytes here: the block's tag 22 directly follows the sender. Its
  // length 920 is 7 * 128 + 24, which puts 0x80 | 24 = 98 first and 07 second.
  const std::string expected = hexBytes("08 07 12 01 78 22 98 07") + body;
  EXPECT_EQ(bytesOf(writeBlockMessage(NewBlockPacket, "x", 0, b.get())), expected);
}

// Compares the writer with the library over the inputs that change the layout: fields left out
// because they are zero or empty, lengths that need one, two or three bytes, and repeated items of
// all three kinds in one block.
TEST(BlockWire, WrittenBytesAreTheLibrarys) {
  struct Case {
    const char* name;
    int32_t type;
    std::string from;
    uint32_t ttl;
    std::shared_ptr<Block> block;
  };
  std::vector<std::shared_ptr<Transaction>> many;
  // The shift spreads the timestamps over many varint lengths, from 0, which is left out, up to
  // ten bytes. Bits shifted past the 64th are dropped, which is well defined for an unsigned type:
  // 299 << 59 keeps the low five bits of 299 and becomes 11 << 59. At 235 bytes or more for a
  // transaction, 300 of them pass 16383, where a length starts to need three bytes.
  for (int i = 0; i < 300; ++i) many.push_back(transaction(static_cast<uint64_t>(i) << (i % 60)));
  // The sizes sit on different sides of the varint steps: a ttl of 300 takes two bytes and
  // 0xffffffff five, and a sender of 200 characters needs a two-byte length. For type 99 the
  // expected bytes go through validMessageType(), so the writer has to map an out-of-range type
  // the same way before it decides whether to write the field.
  const std::vector<Case> cases = {
      {"no block", NewBlockPacket, "x", 0, nullptr},
      {"header only", SyncBlockPacket, "x", 3, block({})},
      {"no type, no from, no ttl", 0, "", 0, block({transaction(1)})},
      {"type out of range", 99, "enode://a", 300, block({transaction(1)})},
      {"votes and punishments", NewBlockPacket, "x", 1,
       block({transaction(0)}, {vote(), vote()}, {punish(0), punish(3)})},
      {"a length of three bytes", NewBlockPacket, std::string(200, 'f'), 0xffffffffu, block(many)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytesOf(writeBlockMessage(c.type, c.from, c.ttl, c.block.get())),
              libraryBytes(c.type, c.from, c.ttl, c.block));
  }
}

// The input comes from the library, not from the hand writer, so a mistake shared by the hand
// writer and the hand decoder cannot hide. Both decoders are then held against the block that was
// serialised.
TEST(BlockWire, WrittenLayoutIsReadByHandAsTheLibraryReadsIt) {
  // The largest timestamp takes a ten-byte varint.
  auto b = block({transaction(9), transaction(0, 0x05), transaction(UINT64_MAX, 0x20)}, {vote()},
                 {punish(2)});
  const std::string wire = libraryBytes(NewBlockPacket, "x", 1, b);
  // The frame's delimiter may still be attached when a message is read. The hand decoder has to
  // accept the bytes with and without it, and it must not count as an unknown field.
  for (const std::string& input : {wire, wire + "\r\n"}) {
    auto fast = readBlockMessageFast(ptr(input), input.size());
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(sealed(fast), sealed(b));
    EXPECT_EQ(sealed(readBlockMessageSlow(ptr(input), input.size())), sealed(b));
    ASSERT_EQ(fast->transactions.size(), 3u);
    EXPECT_EQ(fast->transactions[0]->timestamp, 9u);
    // The second transaction has no timestamp on the wire. It must read as 0 and not keep the 9 of
    // the transaction before it.
    EXPECT_EQ(fast->transactions[1]->timestamp, 0u);
    EXPECT_EQ(fast->transactions[2]->timestamp, UINT64_MAX);
    // The second transaction was made with fill 0x05, and data is filled with fill + 3. The value
    // would be 0x04 if the first transaction's data had been read in its place.
    EXPECT_EQ(fast->transactions[1]->data, filled<64>(0x08));
    EXPECT_EQ(fast->header->getHash(), filled<32>(0x66));
  }
}

// Inputs outside the written layout: the hand decoder declines, and the
// block read is the library's.
TEST(BlockWire, OtherLayoutsGoToTheLibrary) {
  auto b = block({transaction(9)});
  const std::string wire = libraryBytes(NewBlockPacket, "x", 0, b);
  const std::string blockBytes = sealed(b);
  const std::string header = headerField(b);
  // A block without votes and punishments is its header field followed by its transactions.
  // Cutting off the header therefore leaves one whole transaction field, tag and length included,
  // which the cases can repeat or move.
  const std::string tx = blockBytes.substr(header.size());
  // Type 7, from "x", then the block as field 4.
  auto wrap = [](const std::string& block) {
    return hexBytes("08 07 12 01 78") + lengthDelimited('\x22', block);
  };
  struct Case {
    const char* name;
    std::string input;
  };
  // Where a case uses substr(5), it drops the type and the sender, 08 07 12 01 78; this works
  // because a ttl of 0 adds no bytes. The hand-written lengths count what follows them: without
  // data 2 + 66 + 34 + 66 = 168 = a8 01, and with a ten-byte timestamp 1 + 10 + 232 = 243 = f3 01.
  // A tenth varint byte of 2 would set a 65th bit. The code after the loop picks the case without
  // data by its index, 7, so new cases belong behind it.
  const std::vector<Case> cases = {
      {"unknown message field", wire + hexBytes("28 01")},
      {"block before type", wrap(blockBytes).substr(5) + hexBytes("08 07")},
      {"second block field", wire + wire.substr(5)},
      {"header twice", wrap(header + header + tx)},
      {"header after a transaction", wrap(tx + header)},
      {"unknown block field", wrap(blockBytes + hexBytes("2a 00"))},
      {"transaction fields reordered",
       wrap(header + hexBytes("1a ea 01 12 40") + repeat(0x01, 64) + hexBytes("08 09 1a 20") +
            repeat(0x02, 32) + hexBytes("22 40") + repeat(0x03, 64) + hexBytes("2a 40") +
            repeat(0x04, 64))},
      {"transaction without data",
       wrap(header + hexBytes("1a a8 01 08 09 12 40") + repeat(0x01, 64) + hexBytes("1a 20") +
            repeat(0x02, 32) + hexBytes("22 40") + repeat(0x03, 64))},
      {"timestamp varint with a tenth byte above 1",
       wrap(header + hexBytes("1a f3 01 08 ff ff ff ff ff ff ff ff ff 02 12 40") +
            repeat(0x01, 64) + hexBytes("1a 20") + repeat(0x02, 32) + hexBytes("22 40") +
            repeat(0x03, 64) + hexBytes("2a 40") + repeat(0x04, 64))},
      {"cut inside the block", wire.substr(0, wire.size() - 10)},
      {"garbage after the delimiter", wire + "\r\n\r\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declining is reported as a null pointer. readBlockMessage(), in contrast, has to return a
    // block for every one of these inputs, even the empty one and the one cut short, and it must
    // equal what the library's path gives.
    EXPECT_EQ(readBlockMessageFast(ptr(c.input), c.input.size()), nullptr);
    auto read = readBlockMessage(ptr(c.input), c.input.size());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(sealed(read), sealed(readBlockMessageSlow(ptr(c.input), c.input.size())));
  }
  // The transaction without data still reads, with zero data, as the
  // library reads it.
  const std::string noData = cases[7].input;
  auto read = readBlockMessage(ptr(noData), noData.size());
  ASSERT_EQ(read->transactions.size(), 1u);
  EXPECT_EQ(read->transactions[0]->data, filled<64>(0x00));
  EXPECT_EQ(read->transactions[0]->timestamp, 9u);
}

// A refused item takes the whole block with it: the result is a default block, not the valid
// header with the bad transaction left out. The key is one byte short, so the transaction's length
// is 2 + 65 + 34 + 66 + 66 = 233, or e9 01, and the framing itself stays correct.
TEST(BlockWire, RefusedBlockLogsOnceAndReadsAsDefault) {
  auto b = block({transaction(9)});
  const std::string header = headerField(b);
  // A public key of 63 bytes.
  const std::string badTx = hexBytes("1a e9 01 08 09 12 3f") + repeat(0x01, 63) +
                            hexBytes("1a 20") + repeat(0x02, 32) + hexBytes("22 40") +
                            repeat(0x03, 64) + hexBytes("2a 40") + repeat(0x04, 64);
  const std::string input = hexBytes("08 07") + lengthDelimited('\x22', header + badTx);
  // The capture has to exist before the read, since it is the read that logs.
  testsupport::LogCapture log;
  auto read = readBlockMessage(ptr(input), input.size());
  EXPECT_TRUE(read->transactions.empty());
  EXPECT_EQ(read->header->getHash(), filled<32>(0x00));
  // The whole list is compared, so order and number count: first the reason from the transaction,
  // then the block's own line. A decoder that logged while declining, before the library read the
  // same bytes again, would make the list longer.
  EXPECT_EQ(log.messages(google::GLOG_WARNING),
            (std::vector<std::string>{"Refused transaction: publicKey has 63 bytes, not 64",
                                      "Refused block: item refused"}));
}

// The item cap, at the bound and one past it: the hand decoder takes a block
// of c_maxBlockItems transactions and declines one more, which the library
// then refuses.
TEST(BlockWire, ItemCapAtTheBoundAndOnePast) {
  // The timestamp is left out, which makes a transaction field 3 + 232 = 235 bytes long. With
  // 62045 of them the block is 14580575 bytes, so its length takes four varint bytes. The block
  // has no header field, and the hand decoder is expected to accept that.
  std::string tx = hexBytes("1a e8 01 12 40") + repeat(0x01, 64) + hexBytes("1a 20") +
                   repeat(0x02, 32) + hexBytes("22 40") + repeat(0x03, 64) + hexBytes("2a 40") +
                   repeat(0x04, 64);
  auto message = [&](size_t count) {
    std::string body;
    body.reserve(count * tx.size());
    for (size_t i = 0; i < count; ++i) body += tx;
    return hexBytes("08 07") + lengthDelimited('\x22', body);
  };
  const std::string atCap = message(dev::core::c_maxBlockItems);
  auto read = readBlockMessageFast(ptr(atCap), atCap.size());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->transactions.size(), dev::core::c_maxBlockItems);

  // One more copy of the same valid transaction is the sole difference from the accepted message,
  // so the refusal can come from nothing but the count. The log line checked below spells out
  // 62045 and has to change together with c_maxBlockItems.
  const std::string past = message(dev::core::c_maxBlockItems + 1);
  EXPECT_EQ(readBlockMessageFast(ptr(past), past.size()), nullptr);
  testsupport::LogCapture log;
  auto refused = readBlockMessage(ptr(past), past.size());
  EXPECT_TRUE(refused->transactions.empty());
  EXPECT_TRUE(log.contains("Refused block: more than 62045 items"));
}

// Public key, hash and signature: what every item in a block carries.
const std::string c_sealedFields = hexBytes("12 40") + repeat(0x11, 64) + hexBytes("1a 20") +
                                   repeat(0x33, 32) + hexBytes("22 40") + repeat(0x44, 64);

// Type 7, from "x", then these bytes as the block.
std::string blockMessage(const std::string& blockBytes) {
  return hexBytes("08 07 12 01 78") + lengthDelimited('\x22', blockBytes);
}

// The header, the vote and the punishment are walked before the parser
// builds them, with the block's bounds: at the bound the hand decoder reads
// the block, one past it both readings refuse it with the block's reason.
TEST(BlockWire, WalkBoundsAtTheBoundAndOnePast) {
  // Builds 1024 fields of two bytes. The tag 78 is 15 << 3 with wire type 0, and the value is 0.
  // Appending another 78 00 goes one past the bound, and substr(2) removes exactly one field.
  std::string unknownAtCap;  // field 15 as a varint, unknown to every item
  for (int i = 0; i < 1024; ++i) unknownAtCap += hexBytes("78 00");
  const std::string header = hexBytes("08 01 10 02");
  // An entry is a field of length 0x64: the hash takes 2 + 32 = 34 bytes and the signature 2 + 64
  // = 66, together 100. The shorter entry below drops one signature byte and lowers both lengths,
  // so it is well formed and fails on its size alone.
  const std::string evidence100 =
      hexBytes("42 64 0a 20") + repeat(0x66, 32) + hexBytes("12 40") + repeat(0x77, 64);
  const std::string evidence99 =
      hexBytes("42 63 0a 20") + repeat(0x66, 32) + hexBytes("12 3f") + repeat(0x77, 63);
  struct Case {
    const char* name;
    std::string block;
    const char* line;  // nullptr: read by hand
  };
  // The unknown fields are counted over the whole block and not for each item: 1023 in the header
  // and 2 in a punishment are both within the bound, yet together they make 1025 and the block is
  // refused.
  const Case cases[] = {
      {"header with 1024 unknown fields", lengthDelimited('\x0a', header + unknownAtCap), nullptr},
      {"header with 1025 unknown fields",
       lengthDelimited('\x0a', header + unknownAtCap + hexBytes("78 00")),
       "Refused block: more than 1024 unknown fields"},
      {"vote with 1024 unknown fields", lengthDelimited('\x12', c_sealedFields + unknownAtCap),
       nullptr},
      {"vote with 1025 unknown fields",
       lengthDelimited('\x12', c_sealedFields + unknownAtCap + hexBytes("78 00")),
       "Refused block: more than 1024 unknown fields"},
      {"unknown fields of the header and a punishment add up",
       lengthDelimited('\x0a', header + unknownAtCap.substr(2)) +
           lengthDelimited('\x22', c_sealedFields + hexBytes("78 00 78 00")),
       "Refused block: more than 1024 unknown fields"},
      {"punishment with 1024 unknown fields",
       lengthDelimited('\x22', c_sealedFields + unknownAtCap), nullptr},
      {"punishment with 1025 unknown fields",
       lengthDelimited('\x22', c_sealedFields + unknownAtCap + hexBytes("78 00")),
       "Refused block: more than 1024 unknown fields"},
      {"evidence entry of 100 bytes", lengthDelimited('\x22', c_sealedFields + evidence100),
       nullptr},
      {"evidence entry of 99 bytes", lengthDelimited('\x22', c_sealedFields + evidence99),
       "Refused block: an evidence entry of 99 bytes cannot hold a hash and a signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = blockMessage(c.block);
    testsupport::LogCapture log;
    // Both readings run under the same capture. A refused case may log its line just once over the
    // two calls, so the hand decoder has to decline in silence and leave the reason to the second
    // reading.
    auto fast = readBlockMessageFast(ptr(input), input.size());
    auto read = readBlockMessage(ptr(input), input.size());
    if (c.line == nullptr) {
      ASSERT_NE(fast, nullptr);
      EXPECT_EQ(sealed(fast), sealed(readBlockMessageSlow(ptr(input), input.size())));
      // The first byte of the block tells what the case holds. 0a is a header alone, which leaves
      // no items; the other accepted cases consist of a single vote or punishment.
      EXPECT_EQ(fast->votes.size() + fast->punishes.size(), c.block[0] == '\x0a' ? 0u : 1u);
      EXPECT_TRUE(log.messages(google::GLOG_WARNING).empty());
    } else {
      EXPECT_EQ(fast, nullptr);
      // The item walked past the bound must not survive in part: votes, punishments and header are
      // all those of a default block.
      EXPECT_TRUE(read->votes.empty());
      EXPECT_TRUE(read->punishes.empty());
      EXPECT_EQ(read->header->getHeight(), 0u);
      EXPECT_EQ(log.messages(google::GLOG_WARNING), std::vector<std::string>{c.line});
    }
  }
}

// The fields of a record message as the parser reads them, found by hand.
TEST(BlockWire, RecordMessageFieldsReadAsTheParserReadsThem) {
  struct Case {
    const char* name;
    std::string input;
    int32_t type;
    std::string from;
    uint32_t ttl;
    std::string record;
  };
  // Worked values: 81 80 80 80 10 is 1 + 0x10 << 28 = 2^32 + 1, of which the low 32 bits are 1.
  // The tag 0d is field 1 with a four-byte value, so it does not set the type, and in the frame
  // terminator it lacks its four bytes, which ends the reading. A later type or sender replaces
  // the earlier one, while record parts are joined: aa and bb give aa bb.
  const Case cases[] = {
      {"every field", hexBytes("08 07 12 01 78 18 02 22 02 aa bb"), 7, "x", 2, hexBytes("aa bb")},
      {"last scalar wins, record parts merge",
       hexBytes("08 07 12 01 78 22 01 aa 08 08 12 01 79 22 01 bb"), 8, "y", 0, hexBytes("aa bb")},
      {"type out of range", hexBytes("08 63 22 00"), 0, "", 0, ""},
      {"ttl keeps the low 32 bits of its varint", hexBytes("18 81 80 80 80 10"), 0, "", 1, ""},
      {"field of another wire type is unknown", hexBytes("0d 07 00 00 00 22 01 aa"), 0, "", 0,
       hexBytes("aa")},
      {"frame terminator", hexBytes("08 07 22 01 aa 0d 0a"), 7, "", 0, hexBytes("aa")},
      {"group skipped with what it holds", hexBytes("23 22 01 cc 24 22 01 aa"), 0, "", 0,
       hexBytes("aa")},
      {"record cut short runs to the end", hexBytes("08 07 22 05 aa bb"), 7, "", 0,
       hexBytes("aa bb")},
      {"nothing after bytes that do not parse", hexBytes("22 01 aa 07 22 01 bb 08 07"), 0, "", 0,
       hexBytes("aa")},
      // Field 8 as a varint: the parser keeps the low 32 bits of a five-byte
      // tag (here 0x40 | 0x7f << 7 | 0x7f << 14 | 0x7f << 21, and 0x70 << 28
      // dropped).
      {"five-byte tag keeps 32 bits", hexBytes("c0 ff ff ff 70 00 08 07"), 7, "", 0, ""},
      {"empty", "", 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordMessageFields fields = readRecordMessage(ptr(c.input), c.input.size());
    EXPECT_EQ(fields.type, c.type);
    EXPECT_EQ(fields.from, c.from);
    EXPECT_EQ(fields.ttl, c.ttl);
    EXPECT_EQ(fields.recordBytes(), c.record);
  }
}

// The sealed bytes of a transaction as the library writes them.
std::string sealedTx(const std::shared_ptr<Transaction>& t) {
  std::unique_ptr<TransactionProto> p(t->toProto(true));
  return p->SerializeAsString();
}

// What the protocol-buffer library writes for a transaction message.
std::string libraryTxBytes(int32_t type, const std::string& from, uint32_t ttl,
                           const std::shared_ptr<Transaction>& t) {
  NewTransactionMessageProto m;
  m.set_type(static_cast<MessageType>(validMessageType(type)));
  m.set_from(from);
  m.set_ttl(ttl);
  // The message becomes the owner of what toProto() allocated. A null transaction leaves field 4
  // out.
  if (t) m.set_allocated_transaction(t->toProto(true));
  return m.SerializeAsString();
}

TEST(TransactionWire, WrittenByHand) {
  // Type 5, from "x", ttl 2, then the sealed transaction (2 + 66 + 34 + 66 +
  // 66 = 234 = ea 01 bytes) as field 4.
  const std::string tx9 = hexBytes("08 09 12 40") + repeat(0x01, 64) + hexBytes("1a 20") +
                          repeat(0x02, 32) + hexBytes("22 40") + repeat(0x03, 64) +
                          hexBytes("2a 40") + repeat(0x04, 64);
  EXPECT_EQ(bytesOf(writeTransactionMessage(NewTransactionPacket, "x", 2, transaction(9).get())),
            hexBytes("08 05 12 01 78 18 02 22 ea 01") + tx9);
  // Without a transaction and with a ttl of 0, neither 18 nor 22 appears: the message ends after
  // the sender.
  EXPECT_EQ(bytesOf(writeTransactionMessage(NewTransactionPacket, "x", 0, nullptr)),
            hexBytes("08 05 12 01 78"));
  // The message class has to give the same bytes as the free function, so a sender may use either
  // one.
  EXPECT_EQ(bytesOf(NewTransactionMsg(NewTransactionPacket, "x", 2, transaction(9)).serialized()),
            hexBytes("08 05 12 01 78 18 02 22 ea 01") + tx9);
}

TEST(TransactionWire, WrittenBytesAreTheLibrarys) {
  struct Case {
    const char* name;
    int32_t type;
    std::string from;
    uint32_t ttl;
    std::shared_ptr<Transaction> transaction;
  };
  // These cases reach the ends of the varint fields: a timestamp of ten bytes, a ttl of five and a
  // sender whose length 200 is written c8 01. The library side passes type 99 through
  // validMessageType() first.
  const std::vector<Case> cases = {
      {"no transaction", NewTransactionPacket, "x", 0, nullptr},
      {"no type, no from, no ttl", 0, "", 0, transaction(1)},
      {"type out of range", 99, "enode://a", 300, transaction(0)},
      {"largest timestamp and ttl, a long sender", NewTransactionPacket, std::string(200, 'f'),
       0xffffffffu, transaction(UINT64_MAX)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytesOf(writeTransactionMessage(c.type, c.from, c.ttl, c.transaction.get())),
              libraryTxBytes(c.type, c.from, c.ttl, c.transaction));
  }
}

// The written layout (with or without the frame's "\r\n") is read by hand;
// anything else by the library, to the same transaction.
TEST(TransactionWire, ReadByHandOnlyInTheWrittenLayout) {
  // The offsets in the cases rest on this timestamp. UINT64_MAX takes ten bytes and its tag one,
  // so the key starts at 11, the hash at 11 + 66 = 77 and the signature at 77 + 34 = 111. A
  // smaller timestamp would make the cuts fall inside fields.
  const auto t = transaction(UINT64_MAX, 0x20);
  const std::string wire = libraryTxBytes(NewTransactionPacket, "x", 0, t);
  const std::string record = sealedTx(t);
  auto wrap = [](const std::string& record) {
    return hexBytes("08 05 12 01 78") + lengthDelimited('\x22', record);
  };
  struct Case {
    const char* name;
    std::string input;
    bool byHand;
  };
  const std::vector<Case> cases = {
      {"written", wire, true},
      {"with the frame's delimiter", wire + "\r\n", true},
      {"unknown message field", wire + hexBytes("28 01"), false},
      {"transaction twice", wire + wire.substr(5), false},
      {"transaction fields reordered", wrap(record.substr(11) + record.substr(0, 11)), false},
      {"transaction without its hash",
       wrap(record.substr(0, 11 + 66) + record.substr(11 + 66 + 34)), false},
      {"unknown transaction field", wrap(record + hexBytes("30 01")), false},
      {"garbage after the delimiter", wire + "\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = readTransactionMessageFast(ptr(c.input), c.input.size());
    EXPECT_EQ(fast != nullptr, c.byHand);
    // A declined input gives null, so the contents are compared just for the inputs read by hand.
    if (fast) {
      EXPECT_EQ(sealedTx(fast), record);
    }
    auto read = readTransactionMessage(ptr(c.input), c.input.size());
    ASSERT_NE(read, nullptr);
    // The parse result is ignored on purpose: the trailing "\r\n" makes the parser report failure,
    // but the fields before it have been stored by then. Those fields are what
    // readTransactionMessage() has to agree with.
    NewTransactionMessageProto library;
    (void)library.ParseFromArray(c.input.data(), static_cast<int>(c.input.size()));
    EXPECT_EQ(sealedTx(read), sealedTx(std::make_shared<Transaction>(library.transaction())));
  }
}

}  // namespace
