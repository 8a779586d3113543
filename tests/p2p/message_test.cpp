// Network messages: every class reads back what it writes, with or without
// the "\r\n" that follows a message in a TCP frame; the wire bytes of each
// layout match bytes written out by hand; out-of-range types read as 0.
#include "p2p/message.h"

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
using p2ptest::len;
using p2ptest::ptr;
using recordtest::filled;
using recordtest::hexBytes;
using recordtest::repeat;

// Each field gets its own filler byte or text, so a value written to the wrong field shows up in a
// comparison. voteBytes() spells out these same values by hand, so a change here needs the
// matching change there.
std::shared_ptr<Vote> fixedVote() {
  auto v = std::make_shared<Vote>();
  v->timestamp = 1;
  v->publicKey = filled<64>(0x11);
  v->hash = filled<32>(0x22);
  v->signature = filled<64>(0x33);
  v->number = "ab";
  v->proof = "cd";
  return v;
}

// The three constructor arguments land in wire fields 1, 2 and 3, the timestamp in field 8.
// headerBytes() repeats these values by hand, so both must change together.
std::shared_ptr<Blockheader> fixedHeader() {
  auto h = std::make_shared<Blockheader>(1, 2, filled<64>(0x44));
  h->setTimestamp(3);
  h->setParentHash(filled<32>(0x55));
  h->setHash(filled<32>(0x66));
  h->setSignature(filled<64>(0x77));
  return h;
}

std::shared_ptr<Transaction> fixedTransaction() {
  auto t = std::make_shared<Transaction>();
  t->timestamp = 9;
  t->publicKey = filled<64>(0x01);
  t->hash = filled<32>(0x02);
  t->signature = filled<64>(0x03);
  t->data = filled<64>(0x04);
  return t;
}

// Compared by round trip only: no hand-written bytes exist for this record, so its values can
// change without touching another function.
std::shared_ptr<Punish> fixedPunish() {
  auto p = std::make_shared<Punish>(filled<32>(0x0a), filled<64>(0x0b), filled<32>(0x0c),
                                    filled<64>(0x0d));
  p->timestamp = 5;
  p->height = 7;
  return p;
}

// Builds a new block with one vote, one transaction and one punishment on each call. Two calls
// share no objects, so tests compare their sealed encodings rather than the pointers.
std::shared_ptr<Block> fixedBlock() {
  auto b = std::make_shared<Block>(*fixedHeader());
  b->setVotes({fixedVote()});
  b->setTransactions({fixedTransaction()});
  b->setPunishes({fixedPunish()});
  return b;
}

// Field values as one comparable text; records by their sealed encoding.
std::string sealed(const std::shared_ptr<Block>& b) {
  // toProto hands over a raw pointer that the caller owns; the unique_ptr frees it once the text
  // has been made.
  std::unique_ptr<BlockProto> p(b->toProto(true));
  return p->SerializeAsString();
}
std::string sealed(const std::shared_ptr<Blockheader>& h) {
  std::unique_ptr<BlockheaderProto> p(h->toProto(true));
  return p->SerializeAsString();
}
// Serves votes, transactions and punishments, which encode themselves through toProtoString.
// Blocks and headers go to the two overloads above, because a plain function wins over a template
// when both match equally well.
template <class Item>
std::string sealed(const std::shared_ptr<Item>& i) {
  return i->toProtoString(true);
}

std::string common(const Message& m) {
  return "type=" + std::to_string(m.type) + " from=" + m.from;
}
std::string withTtl(const TCPMessage& m) { return common(m) + " ttl=" + std::to_string(m.ttl); }

// One message class under test. The original and the parsed copy both end up as text from the same
// describe function, so one string comparison covers the fields of every class. A field left out
// of that text is not checked.
struct Row {
  const char* name;
  std::function<std::unique_ptr<MessageInterface>()> make;
  // Parses the bytes with the class's own constructor and describes the
  // fields; also describes the original.
  std::function<std::string(const unsigned char*, int)> parse;
  std::function<std::string(const MessageInterface&)> describe;
};

// M is deduced from the describe function, not from the object. The static_cast is unchecked, so a
// row's make must build an M or a class derived from it; pairing it with another describe function
// would be undefined behaviour.
template <class M>
std::function<std::string(const MessageInterface&)> as(std::string (*f)(const M&)) {
  return [f](const MessageInterface& m) { return f(static_cast<const M&>(m)); };
}

std::string describeMessage(const Message& m) { return common(m); }
std::string describeTcp(const TCPMessage& m) { return withTtl(m); }
// The brackets keep empty entries and entry borders visible: {"a", "", "ccc"} gives " [a] []
// [ccc]", so a dropped empty neighbour changes the text.
std::string describeNeighbors(const NeighborsMsg& m) {
  std::string out = common(m);
  for (const auto& n : m.neighbors) out += " [" + n + "]";
  return out;
}
std::string describeTransaction(const NewTransactionMsg& m) {
  return withTtl(m) + " " + sealed(m.transaction);
}
std::string describeVote(const NewVoteMsg& m) { return withTtl(m) + " " + sealed(m.vote); }
std::string describeBlock(const NewBlockMsg& m) { return withTtl(m) + " " + sealed(m.block); }
std::string describePunish(const NewPunishMsg& m) { return withTtl(m) + " " + sealed(m.punish); }
std::string describeRequest(const RequestSyncMsg& m) {
  return withTtl(m) + " " + sealed(m.header) + (m.preRequest ? " pre" : " not-pre");
}
// The ttl is left out on purpose: it is not written for this class, and a parsed message shows the
// low 32 bits of the ledger index there, so the original and the copy would differ.
std::string describeResponse(const ResponseSyncMsg& m) {
  return common(m) + " index=" + std::to_string(m.ledgerIndex);
}
// No ttl here either, since the layout has none: field 3, which holds the ttl in other messages,
// carries the header.
std::string describeInv(const BlockInvMsg& m) { return common(m) + " " + sealed(m.header); }
std::string describeGet(const GetBlockMsg& m) { return common(m) + " " + sealed(m.header); }

// Here M is named by the caller, as it picks the constructor that does the parsing. The parsed
// message is a temporary that lives until describe has returned its string, so nothing in the text
// may refer back into it.
template <class M, class D>
std::function<std::string(const unsigned char*, int)> parser(D describe) {
  return [describe](const unsigned char* d, int n) { return describe(M(d, n)); };
}

// The lambdas capture the sender by value, because they run after this function has returned.
// Ping, pong and find-node rows parse as plain Message, as they add no fields to the common
// header. A new message class needs a row here to be covered by the round-trip test.
std::vector<Row> rows() {
  const std::string from = "enode://sender";
  return {
      {"Message", [=] { return std::make_unique<Message>(3, from); },
       parser<Message>(describeMessage), as(describeMessage)},
      {"TCPMessage", [=] { return std::make_unique<TCPMessage>(7, from, 300); },
       parser<TCPMessage>(describeTcp), as(describeTcp)},
      {"PingMsg", [=] { return std::make_unique<PingMsg>(PingPacket, from); },
       parser<Message>(describeMessage), as(describeMessage)},
      {"PongMsg", [=] { return std::make_unique<PongMsg>(PongPacket, from); },
       parser<Message>(describeMessage), as(describeMessage)},
      {"FindnodeMsg", [=] { return std::make_unique<FindnodeMsg>(FindnodePacket, from); },
       parser<Message>(describeMessage), as(describeMessage)},
      {"NeighborsMsg",
       [=] {
         // The empty entry in the middle checks that a repeated string of length zero survives the
         // round trip and keeps its place.
         return std::make_unique<NeighborsMsg>(NeighborsPacket, from,
                                               std::vector<std::string>{"a", "", "ccc"});
       },
       parser<NeighborsMsg>(describeNeighbors), as(describeNeighbors)},
      {"NewTransactionMsg",
       [=] {
         return std::make_unique<NewTransactionMsg>(NewTransactionPacket, from, 2,
                                                    fixedTransaction());
       },
       parser<NewTransactionMsg>(describeTransaction), as(describeTransaction)},
      {"NewVoteMsg",
       [=] { return std::make_unique<NewVoteMsg>(NewVotePacket, from, 1, fixedVote()); },
       parser<NewVoteMsg>(describeVote), as(describeVote)},
      {"NewBlockMsg",
       [=] { return std::make_unique<NewBlockMsg>(NewBlockPacket, from, 0, fixedBlock()); },
       parser<NewBlockMsg>(describeBlock), as(describeBlock)},
      {"NewPunishMsg",
       [=] { return std::make_unique<NewPunishMsg>(NewPunishPacket, from, 4, fixedPunish()); },
       parser<NewPunishMsg>(describePunish), as(describePunish)},
      {"RequestSyncMsg",
       [=] {
         return std::make_unique<RequestSyncMsg>(RequestSyncPacket, from, 6, fixedHeader(), true);
       },
       parser<RequestSyncMsg>(describeRequest), as(describeRequest)},
      {"ResponseSyncMsg",
       [=] {
         // The index needs more than 32 bits and has eight different bytes, so truncation or a
         // swapped half would change the text.
         return std::make_unique<ResponseSyncMsg>(ResponseSyncPacket, from, 0,
                                                  0x1122334455667788ull);
       },
       parser<ResponseSyncMsg>(describeResponse), as(describeResponse)},
      {"SyncBlockMsg",
       [=] { return std::make_unique<SyncBlockMsg>(SyncBlockPacket, from, 3, fixedBlock()); },
       parser<SyncBlockMsg>(describeBlock), as(describeBlock)},
      {"BlockInvMsg",
       [=] { return std::make_unique<BlockInvMsg>(BlockInvPacket, from, 0, fixedHeader()); },
       parser<BlockInvMsg>(describeInv), as(describeInv)},
      {"GetBlockMsg",
       [=] { return std::make_unique<GetBlockMsg>(GetBlockPacket, from, 0, fixedHeader()); },
       parser<GetBlockMsg>(describeGet), as(describeGet)},
  };
}

TEST(Messages, EveryClassReadsBackWhatItWritesAlsoWithTheFrameTerminator) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    auto message = row.make();
    const std::string wire = bytesOf(message->serialized());
    const std::string expected = row.describe(*message);
    EXPECT_EQ(row.parse(ptr(wire), len(wire)), expected);
    // Read as protobuf, 0x0d is a tag for field 1 with a four-byte value, and only the single byte
    // 0x0a follows. The terminator is therefore no complete field, and the constructor must still
    // deliver everything that came before it.
    const std::string framed = wire + "\r\n";
    EXPECT_EQ(row.parse(ptr(framed), len(framed)), expected);
    // Every layout reads as its common header.
    Message header(ptr(wire), len(wire));
    EXPECT_EQ(common(header), common(static_cast<const Message&>(*message)));
  }
}

// Type 0 and an empty sender are default values, which the encoding leaves out, so no bytes
// remain. The pointer must still be non-null at length 0.
TEST(Messages, EmptyHeaderSerialisesToNothing) {
  const SerializedMessage s = Message(0, "").serialized();
  EXPECT_EQ(s.second, 0);
  EXPECT_NE(s.first, nullptr);
}

// The hand-written encoding of fixedVote() in its sealed form.
std::string voteBytes() {
  return hexBytes("08 01 12 40") + repeat(0x11, 64) + hexBytes("1a 20") + repeat(0x22, 32) +
         hexBytes("22 40") + repeat(0x33, 64) + hexBytes("2a 02 61 62 32 02 63 64");
}

// The hand-written encoding of fixedHeader() in its sealed form.
std::string headerBytes() {
  return hexBytes("08 01 10 02 1a 40") + repeat(0x44, 64) + hexBytes("22 20") + repeat(0x55, 32) +
         hexBytes("2a 20") + repeat(0x66, 32) + hexBytes("32 40") + repeat(0x77, 64) +
         hexBytes("40 03");
}

TEST(Messages, WireBytesOfEachLayout) {
  struct Case {
    const char* name;
    std::function<SerializedMessage()> make;
    std::string bytes;
  };
  // A tag byte is the field number times 8 plus the wire type: 08 is field 1 as a varint, 12 is
  // field 2 with a length, so 12 01 78 is the sender "x". The ttl 300 becomes ac 02, that is 44 +
  // 2 * 128. Zero values and empty strings are left out, which is why the request case jumps from
  // the type straight to field 4.
  const std::vector<Case> cases = {
      {"header only", [] { return PingMsg(PingPacket, "x").serialized(); },
       hexBytes("08 01 12 01 78")},
      {"ttl", [] { return TCPMessage(5, "x", 300).serialized(); },
       hexBytes("08 05 12 01 78 18 ac 02")},
      {"neighbours",
       [] {
         return NeighborsMsg(NeighborsPacket, "x", {"ab", "", "c"}).serialized();
       },
       hexBytes("08 04 12 01 78 1a 02 61 62 1a 00 1a 01 63")},
      {"record with ttl",
       [] { return NewVoteMsg(NewVotePacket, "x", 1, fixedVote()).serialized(); },
       hexBytes("08 06 12 01 78 18 01 22 b0 01") + voteBytes()},
      {"header and flag",
       [] { return RequestSyncMsg(RequestSyncPacket, "", 0, fixedHeader(), true).serialized(); },
       hexBytes("08 09 22 ce 01") + headerBytes() + hexBytes("28 01")},
      {"ledger index, no ttl",
       [] { return ResponseSyncMsg(ResponseSyncPacket, "x", 9, 300).serialized(); },
       hexBytes("08 0a 12 01 78 18 ac 02")},
      {"header as field 3",
       [] { return BlockInvMsg(BlockInvPacket, "x", 5, fixedHeader()).serialized(); },
       hexBytes("08 0c 12 01 78 1a ce 01") + headerBytes()},
      {"sync block in the new-block layout",
       [] {
         // The block holds a header and nothing else, so its encoding is 0a ce 01 plus 206 header
         // bytes. That makes 209 bytes, hence the length d1 01 (81 + 128).
         auto b = std::make_shared<Block>(*fixedHeader());
         return SyncBlockMsg(SyncBlockPacket, "x", 3, b).serialized();
       },
       hexBytes("08 0b 12 01 78 18 03 22 d1 01 0a ce 01") + headerBytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytesOf(c.make()), c.bytes);
  }
}

TEST(Messages, OutOfRangeTypesReadAndWriteAsUnknown) {
  struct Case {
    int32_t type;
    int32_t expected;
  };
  // The highest type kept is 13; 14 and -1 sit just outside the range on either side.
  const std::vector<Case> cases = {{0, 0}, {1, 1}, {13, 13}, {14, 0}, {-1, 0}, {1000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Written: the type field is left out for 0.
    const std::string wire = bytesOf(Message(c.type, "x").serialized());
    // A single byte is enough for the type, because the expected values stay below 128 and such
    // varints take one byte.
    const std::string expectedWire =
        c.expected == 0 ? hexBytes("12 01 78")
                        : std::string{0x08, static_cast<char>(c.expected)} + hexBytes("12 01 78");
    EXPECT_EQ(wire, expectedWire);
  }
  // Read: 14 and a negative varint on the wire.
  for (const std::string& wire :
       {hexBytes("08 0e 12 01 78"), hexBytes("08 ff ff ff ff ff ff ff ff ff 01 12 01 78")}) {
    // The second input is -1 as protobuf writes a negative int32: sign-extended to 64 bits, which
    // takes ten bytes. The sender after it must still be read, so a bad type does not stop the
    // parsing.
    Message m(ptr(wire), len(wire));
    EXPECT_EQ(m.type, 0);
    EXPECT_EQ(m.from, "x");
  }
}

TEST(Messages, SyncBlockReadAsItsOwnDeclaredLayoutShowsNoBlock) {
  const std::string wire =
      bytesOf(SyncBlockMsg(SyncBlockPacket, "x", 3, fixedBlock()).serialized());
  SyncBlockMsg back(ptr(wire), len(wire));
  EXPECT_EQ(back.type, SyncBlockPacket);
  EXPECT_EQ(back.ttl, 3u);
  EXPECT_EQ(sealed(back.block), sealed(fixedBlock()));
  // The same bytes are parsed with the message type declared for sync blocks. The block travels in
  // field 4, as in a new-block message, and this type finds no block there. The parse result is
  // ignored because only the missing block matters.
  SyncBlockMessageProto declared;
  (void)declared.ParseFromString(wire);
  EXPECT_FALSE(declared.has_block());
}

TEST(Messages, GarbageGivesZeroRecordsNeverNull) {
  // Every byte has its continuation bit set, so even the first tag never ends and no field can be
  // read.
  const std::string junk = hexBytes("ff ff ff");
  NewBlockMsg block(ptr(junk), len(junk));
  NewVoteMsg vote(ptr(junk), len(junk));
  // A null pointer with length 0 must be accepted as empty input and still give a header.
  BlockInvMsg inv(nullptr, 0);
  ASSERT_NE(block.block, nullptr);
  ASSERT_NE(vote.vote, nullptr);
  ASSERT_NE(inv.header, nullptr);
  EXPECT_EQ(block.type, 0);
  EXPECT_EQ(vote.vote->publicKey, dev::utils::bytes<64>());
  EXPECT_EQ(inv.header->getHeight(), 0u);
}

// Ledger index and ttl share field 3. The index 0x100000005 is 2^32 + 5, and reading it as a
// 32-bit ttl keeps only the 5.
TEST(Messages, ResponseSyncTtlIsTheLowHalfOfTheLedgerIndex) {
  const std::string wire =
      bytesOf(ResponseSyncMsg(ResponseSyncPacket, "x", 0, 0x100000005ull).serialized());
  ResponseSyncMsg back(ptr(wire), len(wire));
  EXPECT_EQ(back.ledgerIndex, 0x100000005ull);
  EXPECT_EQ(back.ttl, 5u);
}

// The punishment of a punishment message is walked before the parser builds
// it: at the bounds it is read, one past them refused with its WARNING line,
// while type, sender and ttl are still read.
TEST(Messages, PunishmentIsWalkedBeforeItIsParsed) {
  // Public key, hash and signature, then height 7.
  const std::string sealedFields = hexBytes("12 40") + repeat(0x11, 64) + hexBytes("1a 20") +
                                   repeat(0x33, 32) + hexBytes("22 40") + repeat(0x44, 64) +
                                   hexBytes("28 07");
  std::string unknownAtCap;  // field 15 as a varint, unknown to a punishment
  for (int i = 0; i < 1024; ++i) unknownAtCap += hexBytes("78 00");
  // Exactly 100 bytes, the 0x64 in the length: 2 + 32 for the hash and 2 + 64 for the signature.
  const std::string evidence100 =
      hexBytes("42 64 0a 20") + repeat(0x66, 32) + hexBytes("12 40") + repeat(0x77, 64);
  // One signature byte fewer (0x3f is 63) makes 99 bytes, or 0x63. The lengths agree with each
  // other, so the entry is well-formed protobuf and is refused for its size alone.
  const std::string evidence99 =
      hexBytes("42 63 0a 20") + repeat(0x66, 32) + hexBytes("12 3f") + repeat(0x77, 63);
  struct Case {
    const char* name;
    std::string punishment;
    const char* line;  // nullptr: read
  };
  const Case cases[] = {
      {"1024 unknown fields", sealedFields + unknownAtCap, nullptr},
      {"1025 unknown fields", sealedFields + unknownAtCap + hexBytes("78 00"),
       "Refused punishment: more than 1024 unknown fields"},
      {"evidence entry of 100 bytes", sealedFields + evidence100, nullptr},
      {"evidence entry of 99 bytes", sealedFields + evidence99,
       "Refused punishment: an evidence entry of 99 bytes cannot hold a hash and a signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Type 8, from "x", ttl 4, the punishment, and the frame's "\r\n".
    const std::string input =
        hexBytes("08 08 12 01 78 18 04") + p2ptest::lengthDelimited('\x22', c.punishment) + "\r\n";
    // Must exist before the message is parsed, since the warning is logged in the constructor. A
    // new capture for each case keeps lines of earlier cases out of the comparison.
    testsupport::LogCapture log;
    const NewPunishMsg m(ptr(input), len(input));
    EXPECT_EQ(m.type, NewPunishPacket);
    EXPECT_EQ(m.from, "x");
    EXPECT_EQ(m.ttl, 4u);
    ASSERT_NE(m.punish, nullptr);
    if (c.line == nullptr) {
      EXPECT_EQ(m.punish->height, 7u);
      EXPECT_EQ(m.punish->publicKey, filled<64>(0x11));
      EXPECT_TRUE(log.messages(google::GLOG_WARNING).empty());
    } else {
      // The wire holds height 7, so a 0 shows that the punishment was dropped as a whole and
      // replaced by an empty one, not kept in part.
      EXPECT_EQ(m.punish->height, 0u);
      // Comparing the whole list also requires that the refusal logs exactly one warning.
      EXPECT_EQ(log.messages(google::GLOG_WARNING), std::vector<std::string>{c.line});
    }
  }
}

}  // namespace
