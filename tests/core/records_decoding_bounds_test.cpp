// Reading records from bytes costs a small multiple of the bytes: what the
// protocol-buffer parser would turn into many small records (evidence
// entries, unknown fields) is counted before anything is built.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/Blockheader.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "tests/core/RecordTestBytes.h"
#include "tests/support/HeapPeak.h"
#include "tests/support/LogCapture.h"
#include "utils/LogLimiter.h"

namespace {

using dev::core::Block;
using dev::core::Punish;
using recordtest::hexBytes;
using recordtest::repeat;

// A length-delimited field: the one-byte tag, the length as a varint, the
// bytes.
std::string field(uint8_t tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  for (size_t n = body.size();; n >>= 7) {
    if (n < 0x80) {
      out += static_cast<char>(n);
      break;
    }
    out += static_cast<char>(0x80 | (n & 0x7f));
  }
  return out + body;
}

// Public key, hash and signature: what every item in a block carries.
const std::string c_sealed = hexBytes("12 40") + repeat(0x11, 64) + hexBytes("1a 20") +
                             repeat(0x33, 32) + hexBytes("22 40") + repeat(0x44, 64);
// One evidence pair: 0a 20 and the hash, 12 40 and the signature (100 bytes).
const std::string c_evidence =
    hexBytes("0a 20") + repeat(0x66, 32) + hexBytes("12 40") + repeat(0x77, 64);

// A block whose only item is a punishment of these bytes after the seal.
std::string blockWithPunishment(const std::string& rest) { return field(0x22, c_sealed + rest); }

// Runs f under a heap measurement and checks the peak against 8 times the
// input (when the build can measure).
template <class F>
void expectPeakBelowEightTimes(size_t inputBytes, F f) {
  size_t peak = 0;
  {
    testsupport::HeapPeak heap;
    f();
    peak = heap.peakGrowth();
  }
  if (testsupport::HeapPeak::available()) {
    std::printf("peak heap growth: %.2f times the %zu bytes\n",
                static_cast<double>(peak) / static_cast<double>(inputBytes), inputBytes);
    EXPECT_LT(peak, 8 * inputBytes);
  }
}

TEST(RecordDecodingBounds, PunishmentOfTenMebibytesOfEmptyEvidenceIsRefusedBeforeItIsBuilt) {
  std::string evidence;
  evidence.reserve(10485760);
  const std::string empty = hexBytes("42 00");
  while (evidence.size() + 2 <= 10485760 - 300) evidence += empty;
  const std::string block = blockWithPunishment(evidence);
  const std::string punishment = c_sealed + evidence;

  testsupport::LogCapture log;
  expectPeakBelowEightTimes(block.size(), [&] { EXPECT_EQ(Block::fromBytes(block), nullptr); });
  expectPeakBelowEightTimes(punishment.size(), [&] {
    Punish p(punishment);
    EXPECT_TRUE(p.getEvidence().empty());
  });
  EXPECT_EQ(log.messages(google::GLOG_WARNING),
            (std::vector<std::string>{
                "Refused block: an evidence entry of 0 bytes cannot hold a hash and a signature",
                "Refused punishment: an evidence entry of 0 bytes cannot hold a hash and a "
                "signature"}));
}

TEST(RecordDecodingBounds, BlockOfTenMebibytesOfUnknownFieldsIsRefusedBeforeItIsBuilt) {
  // A vote that carries field 7 (which votes do not have) over and over.
  std::string unknown;
  unknown.reserve(10485760);
  while (unknown.size() + 2 <= 10485760 - 300) unknown += hexBytes("38 00");
  const std::string block = field(0x12, c_sealed + unknown);
  testsupport::LogCapture log;
  expectPeakBelowEightTimes(block.size(), [&] { EXPECT_EQ(Block::fromBytes(block), nullptr); });
  EXPECT_EQ(log.messages(google::GLOG_WARNING),
            std::vector<std::string>{"Refused block: more than 1024 unknown fields"});
}

TEST(RecordDecodingBounds, EvidenceAndUnknownFieldsAtTheirBoundsAndOnePast) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;  // nullptr: the block is read
  };
  std::string unknownAtCap;
  for (int i = 0; i < 1024; ++i) unknownAtCap += hexBytes("38 00");
  const Case cases[] = {
      {"two evidence pairs", blockWithPunishment(field(0x42, c_evidence) + field(0x42, c_evidence)),
       nullptr},
      {"evidence of 99 bytes",
       blockWithPunishment(field(
           0x42, hexBytes("0a 20") + repeat(0x66, 32) + hexBytes("12 3f") + repeat(0x77, 63))),
       "Refused block: an evidence entry of 99 bytes cannot hold a hash and a signature"},
      {"empty evidence after a good one",
       blockWithPunishment(field(0x42, c_evidence) + hexBytes("42 00")),
       "Refused block: an evidence entry of 0 bytes cannot hold a hash and a signature"},
      {"1024 unknown fields", field(0x12, c_sealed + unknownAtCap), nullptr},
      {"1025 unknown fields", field(0x12, c_sealed + unknownAtCap + hexBytes("38 00")),
       "Refused block: more than 1024 unknown fields"},
      // Field 1 of a vote is a number: as bytes it is kept aside as unknown.
      {"known field of another wire type", field(0x12, c_sealed + unknownAtCap + hexBytes("0a 00")),
       "Refused block: more than 1024 unknown fields"},
      {"unknown fields inside a group count",
       field(0x12, c_sealed + unknownAtCap.substr(2) + hexBytes("4b 38 00 4c")),
       "Refused block: more than 1024 unknown fields"},
      {"evidence cut short", blockWithPunishment(hexBytes("42 64") + c_evidence.substr(0, 99)),
       "Refused block: bytes do not parse"},
      {"unmatched end of group", field(0x12, c_sealed + hexBytes("4c")),
       "Refused block: bytes do not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    const std::shared_ptr<Block> b = Block::fromBytes(c.bytes);
    if (c.line == nullptr) {
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(log.messages(google::GLOG_WARNING).empty());
    } else {
      EXPECT_EQ(b, nullptr);
      EXPECT_EQ(log.messages(google::GLOG_WARNING), std::vector<std::string>{c.line});
    }
  }
  const std::shared_ptr<Block> two =
      Block::fromBytes(blockWithPunishment(field(0x42, c_evidence) + field(0x42, c_evidence)));
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(two->punishes.size(), 1u);
  ASSERT_EQ(two->punishes[0]->getEvidence().size(), 2u);
  EXPECT_EQ(two->punishes[0]->getEvidence()[1].second, recordtest::filled<64>(0x77));
}

// Bytes a peer sends that do not parse as a transaction, vote or block
// header: a few lines per peer and minute, then one line that says how many
// were held back.
TEST(RecordDecodingBounds, UnparsableRecordLinesArePacedPerPeer) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> decode;
    const char* line;
    const char* note;
  };
  const Case cases[] = {
      {"transaction", [](const std::string& b) { dev::core::Transaction t(b); },
       "Refused transaction: bytes do not parse",
       "refused transaction from 10.0.0.7: 3 similar lines held back"},
      {"vote", [](const std::string& b) { dev::core::Vote v(b); },
       "Refused vote: bytes do not parse", "refused vote from 10.0.0.7: 3 similar lines held back"},
      {"block header", [](const std::string& b) { dev::core::Blockheader h(b); },
       "Refused block header: bytes do not parse",
       "refused block header from 10.0.0.7: 3 similar lines held back"},
  };
  // A tag whose varint is cut short.
  const std::string bad = hexBytes("ff");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    dev::utils::LogLimiter::global().setClock([&] { return now; });
    {
      testsupport::LogCapture log;
      {
        const dev::utils::LogPeerScope peer("10.0.0.7");
        for (int i = 0; i < 8; ++i) c.decode(bad);
      }
      {
        const dev::utils::LogPeerScope other("10.0.0.8");
        c.decode(bad);
      }
      now += std::chrono::seconds(60);
      {
        const dev::utils::LogPeerScope peer("10.0.0.7");
        c.decode(bad);
      }
      const std::vector<std::string> expected = {c.line, c.line, c.line, c.line,
                                                 c.line, c.line, c.note, c.line};
      EXPECT_EQ(log.messages(google::GLOG_WARNING), expected);
    }
    dev::utils::LogLimiter::global().setClock(dev::utils::LogLimiter::steadyNow);
  }
}

}  // namespace
