// The transaction journal: its bytes on disk (written out by hand here), what
// a restart reads back from a torn or damaged file, group writes and the
// rewrite that drops committed transactions.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "core/Pool.h"
#include "node/TxJournal.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using dev::core::Transaction;
using dev::node::JournalEnd;
using dev::node::TxJournal;
using dev::utils::bytes;
using Transactions = std::vector<std::shared_ptr<Transaction>>;

// Spaces are skipped so that callers can group the digits by field. Digits are taken in pairs, an
// odd one at the end is dropped, and a pair that doesn't start with a hex digit makes std::stoi
// throw.
std::string fromHex(const std::string& hex) {
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string readFile(const boost::filesystem::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The stream closes on return, so a journal opened next sees all the
// bytes.
void writeFile(const boost::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A transaction whose every byte is chosen: each fixed-width field filled
// with one byte value.
std::shared_ptr<Transaction> filled(uint64_t timestamp, unsigned char key, unsigned char hash,
                                    unsigned char signature, unsigned char data) {
  // The hash is set like the other fields, not computed from them, so it does not belong to the
  // content. A new object is made on each call, which is why the tests compare contents and not
  // pointers.
  auto t = std::make_shared<Transaction>();
  t->timestamp = timestamp;
  std::fill(t->publicKey.begin(), t->publicKey.end(), key);
  std::fill(t->hash.begin(), t->hash.end(), hash);
  std::fill(t->signature.begin(), t->signature.end(), signature);
  std::fill(t->data.begin(), t->data.end(), data);
  return t;
}

// Transactions that differ in their hash (the journal checks no seal).
std::shared_ptr<Transaction> numbered(uint32_t n) {
  auto t = filled(1000 + n, 0x01, 0, 0x02, 0x03);
  // The low three bytes of n go into the hash, lowest first, so hashes differ for n below 2^24.
  // For n = 300 they are 0x2c, 0x01, 0x00.
  t->hash[0] = static_cast<unsigned char>(n);
  t->hash[1] = static_cast<unsigned char>(n >> 8);
  t->hash[2] = static_cast<unsigned char>(n >> 16);
  return t;
}

// The header: "TWTXJRNL", version 1, CRC-32C of those 12 bytes.
const std::string c_header = fromHex("54575458 4a524e4c 01000000 fb41ffec");

// The payload of filled(1, 0x11, 0x22, 0x33, 0x44): timestamp 1, then the
// four length-delimited fields.
std::string payloadA() {
  // Each field is a protobuf tag, then its value: 08 is field 1 as a varint, 12 is field 2 with a
  // length, 40 is 64 bytes and 20 is 32. Together 2 + 66 + 34 + 66 + 66 = 234 bytes, the ea in the
  // record's length.
  return fromHex("0801") + fromHex("1240") + std::string(64, '\x11') + fromHex("1a20") +
         std::string(32, '\x22') + fromHex("2240") + std::string(64, '\x33') + fromHex("2a40") +
         std::string(64, '\x44');
}
// Length 234 and the CRC-32C of the length bytes and the payload.
std::string recordA() { return fromHex("ea000000 087d5131") + payloadA(); }

// filled(100000000, 0xaa, 0xbb, 0xcc, 0xdd): a four-byte varint timestamp.
std::string recordB() {
  // The timestamp's varint holds seven bits a byte, lowest first: 0 + 66 * 2^7 + 87 * 2^14 + 47 *
  // 2^21 = 100000000. It takes three bytes more than in payloadA, so the length is 237, or ed, and
  // the whole record 245 bytes.
  return fromHex("ed000000 900a770c") + fromHex("0880c2d72f") + fromHex("1240") +
         std::string(64, '\xaa') + fromHex("1a20") + std::string(32, '\xbb') + fromHex("2240") +
         std::string(64, '\xcc') + fromHex("2a40") + std::string(64, '\xdd');
}

std::shared_ptr<Transaction> transactionA() { return filled(1, 0x11, 0x22, 0x33, 0x44); }
std::shared_ptr<Transaction> transactionB() { return filled(100000000, 0xaa, 0xbb, 0xcc, 0xdd); }

// For tests in which no transaction counts as committed, so that a start or a rewrite keeps
// everything.
TxJournal::IsCommitted none() {
  return [](const bytes<32>&) { return false; };
}

// Keeps the order, so that comparing the result also checks the order of the records in the file.
std::vector<bytes<32>> hashesOf(const Transactions& transactions) {
  std::vector<bytes<32>> out;
  for (const auto& t : transactions) out.push_back(t->hash);
  return out;
}

TEST(Journal, Crc32cOfTheCheckString) {
  // The well-known check value of CRC-32C, which tells it apart from the CRC-32 used by zip.
  EXPECT_EQ(dev::node::crc32c("123456789", 9), 0xe3069283u);
  // Continued in two pieces, the same.
  EXPECT_EQ(dev::node::crc32c("6789", 4, dev::node::crc32c("12345", 5)), 0xe3069283u);
}

TEST(Journal, HeaderAndRecordBytes) {
  EXPECT_EQ(c_header.substr(0, 8), "TWTXJRNL");
  EXPECT_EQ(dev::node::journalHeader(), c_header);
  // The encoder fills the caller's buffer and returns the number of bytes used. The buffer serves
  // both records, so only the first n bytes count after each call.
  unsigned char out[dev::node::c_maxJournalRecordBytes];
  size_t n = dev::node::encodeJournalRecord(*transactionA(), out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), recordA());
  n = dev::node::encodeJournalRecord(*transactionB(), out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), recordB());
}

TEST(Journal, FileIsTheHeaderThenOneRecordPerTransaction) {
  testsupport::TempDir dir;
  TxJournal journal(dir / "j", 100, false);
  EXPECT_TRUE(journal.recover().transactions.empty());
  // The order is recover, start, append: the start writes the file with the transactions it is
  // given, and appends go behind them.
  journal.start({transactionA()}, none());
  EXPECT_EQ(readFile(dir / "j"), c_header + recordA());
  ASSERT_TRUE(journal.append({transactionB()}));
  // On disk once append returned.
  EXPECT_EQ(readFile(dir / "j"), c_header + recordA() + recordB());
  EXPECT_EQ(journal.stats().records, 2u);
  EXPECT_EQ(journal.stats().bytes, c_header.size() + recordA().size() + recordB().size());
  // The one sync belongs to the append; what the start wrote is not counted here.
  EXPECT_EQ(journal.stats().syncs, 1u);
  EXPECT_FALSE(boost::filesystem::exists(dir / "j.tmp"));
}

TEST(Journal, ReadsAFileWrittenByHand) {
  testsupport::TempDir dir;
  // The later timestamp comes first, so the checks below show that transactions come back in file
  // order and are not sorted by time.
  writeFile(dir / "j", c_header + recordB() + recordA());
  testsupport::LogCapture log;
  TxJournal journal(dir / "j", 100, false);
  const dev::node::JournalRecovery recovery = journal.recover();
  ASSERT_EQ(recovery.transactions.size(), 2u);
  EXPECT_TRUE(dev::core::sameSealedItem(*recovery.transactions[0], *transactionB()));
  EXPECT_TRUE(dev::core::sameSealedItem(*recovery.transactions[1], *transactionA()));
  EXPECT_FALSE(recovery.cutTail);
  EXPECT_FALSE(recovery.movedAside);
  // A clean end is silent: neither a cut nor a move may be reported for an intact file.
  EXPECT_TRUE(log.messages(google::GLOG_WARNING).empty());
  EXPECT_TRUE(log.messages(google::GLOG_ERROR).empty());
}

TEST(Journal, TornTailAtEveryByteOfTheLastRecordIsCut) {
  testsupport::TempDir dir;
  const std::string whole = c_header + recordA() + recordB();
  const size_t lastStart = c_header.size() + recordA().size();
  // The last record starts at 16 + 242 = 258 and the file ends at 503, so the cuts run from 259 to
  // 502, through the length, the checksum and the payload. A cut at 258 itself would leave a clean
  // file with one record.
  for (size_t cut = lastStart + 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    writeFile(dir / "j", whole.substr(0, cut));
    testsupport::LogCapture log;
    TxJournal journal(dir / "j", 100, false);
    const dev::node::JournalRecovery recovery = journal.recover();
    ASSERT_EQ(recovery.transactions.size(), 1u);
    EXPECT_TRUE(dev::core::sameSealedItem(*recovery.transactions[0], *transactionA()));
    EXPECT_TRUE(recovery.cutTail);
    EXPECT_FALSE(recovery.movedAside);
    // The byte named is where the torn record starts, not where the file ends; the end is the
    // second number.
    EXPECT_EQ(log.messages(google::GLOG_WARNING),
              std::vector<std::string>{
                  "Transaction journal: cut a torn last record at byte 258 of " +
                  std::to_string(cut) + " (a write that did not finish); 1 records kept"});
    // The start writes the file afresh from the kept records, so the torn bytes are gone and later
    // appends do not land behind them.
    journal.start(recovery.transactions, none());
    EXPECT_EQ(readFile(dir / "j"), c_header + recordA());
    journal.stop();
  }
}

TEST(Journal, TornTailsOfOtherShapes) {
  testsupport::TempDir dir;
  std::string badLast = c_header + recordA() + recordB();
  // The length is still right and only the checksum fails. As nothing follows the record, this
  // counts as an unfinished write and not as damage.
  badLast.back() ^= 0x01;  // the last record at full length, its last byte unwritten
  // 300 zero bytes are more than either record above takes up, yet they are still cut as one tail.
  const std::string zeros = c_header + recordA() + std::string(300, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    size_t kept;
  };
  const Case cases[] = {
      {"last record with a wrong checksum", badLast, 1},
      {"zeros after the last record", zeros, 1},
      {"a header that did not finish", c_header.substr(0, 7), 0},
  };
  // All three keep the file under its name. The seven header bytes are a true beginning of the
  // header; other bytes of such a length are treated as damage, as BadHeadersAreMovedAside shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "j", c.bytes);
    TxJournal journal(dir / "j", 100, false);
    const dev::node::JournalRecovery recovery = journal.recover();
    EXPECT_EQ(recovery.transactions.size(), c.kept);
    EXPECT_TRUE(recovery.cutTail);
    EXPECT_FALSE(recovery.movedAside);
    EXPECT_TRUE(boost::filesystem::exists(dir / "j"));
  }
}

TEST(Journal, DamagedMiddleIsMovedAsideAndWhatCameBeforeIsKept) {
  testsupport::TempDir dir;
  std::string damaged = c_header + recordA() + recordB() + recordA();
  // A byte inside the second record's payload.
  damaged[c_header.size() + recordA().size() + 40] ^= 0x20;
  writeFile(dir / "j", damaged);
  testsupport::LogCapture log;
  TxJournal journal(dir / "j", 100, false);
  const dev::node::JournalRecovery recovery = journal.recover();
  // Reading ends at the first bad record: the third one is intact but is not brought back.
  ASSERT_EQ(recovery.transactions.size(), 1u);
  EXPECT_TRUE(dev::core::sameSealedItem(*recovery.transactions[0], *transactionA()));
  ASSERT_TRUE(recovery.movedAside);
  EXPECT_EQ(*recovery.movedAside, dir / "j.damaged");
  // The file is moved as a whole, with its good first record and the bytes after the damage, so
  // nothing in it is lost.
  EXPECT_EQ(readFile(dir / "j.damaged"), damaged);
  EXPECT_FALSE(boost::filesystem::exists(dir / "j"));
  // Byte 258 is the start of the bad record, not the changed byte at 298. The size is 16 + 242 +
  // 245 + 242 = 745.
  EXPECT_EQ(log.messages(google::GLOG_ERROR),
            std::vector<std::string>{"Transaction journal: " + (dir / "j").string() +
                                     " is damaged at byte 258 of 745; moved aside to " +
                                     (dir / "j.damaged").string() +
                                     ", starting with the 1 records read before it"});
  journal.start(recovery.transactions, none());
  EXPECT_EQ(readFile(dir / "j"), c_header + recordA());
  journal.stop();

  // A second damaged file goes beside the first.
  writeFile(dir / "j", damaged);
  TxJournal again(dir / "j", 100, false);
  // A name already taken gets a number, so the first damaged file is not overwritten.
  EXPECT_EQ(again.recover().movedAside, dir / "j.damaged.2");
  EXPECT_EQ(readFile(dir / "j.damaged"), damaged);
}

TEST(Journal, BadHeadersAreMovedAside) {
  testsupport::TempDir dir;
  std::string badMagic = c_header + recordA();
  badMagic[0] = 'X';
  // Version 2 with a header checksum that holds.
  const std::string version2 = fromHex("54575458 4a524e4c 02000000 c2c8dd8e");
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // The five bytes of "hello" are fewer than a header but don't match its beginning, so they are
  // moved aside and not cut as a torn header.
  const Case cases[] = {
      {"bad magic", badMagic, "is damaged at byte 0 of 258"},
      {"another version", version2 + recordA(), "is of format version 2"},
      {"a short file of other bytes", "hello", "is damaged at byte 0 of 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would find the name taken and be moved to j.damaged.2. Nothing
    // happens when there is no such file, as in the first case.
    boost::filesystem::remove(dir / "j.damaged");
    writeFile(dir / "j", c.bytes);
    testsupport::LogCapture log;
    TxJournal journal(dir / "j", 100, false);
    const dev::node::JournalRecovery recovery = journal.recover();
    EXPECT_TRUE(recovery.transactions.empty());
    EXPECT_EQ(recovery.movedAside, dir / "j.damaged");
    ASSERT_EQ(log.messages(google::GLOG_ERROR).size(), 1u);
    EXPECT_NE(log.messages(google::GLOG_ERROR)[0].find(c.text), std::string::npos)
        << log.messages(google::GLOG_ERROR)[0];
  }
}

TEST(Journal, ScanReportsWhereGoodRecordsEnd) {
  const std::string whole = c_header + recordA() + recordB();
  const auto* data = reinterpret_cast<const unsigned char*>(whole.data());
  // The scan works on bytes in memory and only reports, so it can be checked without a file.
  dev::node::JournalScan scan = dev::node::scanJournal(data, whole.size());
  EXPECT_EQ(scan.end, JournalEnd::Clean);
  EXPECT_EQ(scan.validBytes, whole.size());
  ASSERT_EQ(scan.records.size(), 2u);
  // Offsets point at the payload, past the eight bytes of length and checksum: 16 + 8 = 24, then
  // 24 + 234 + 8 = 266. Lengths don't include those eight bytes.
  EXPECT_EQ(scan.records[0].offset, 24u);
  EXPECT_EQ(scan.records[0].length, 234u);
  EXPECT_EQ(scan.records[1].offset, 266u);
  EXPECT_EQ(scan.records[1].length, 237u);
  // A length past the bound, with bytes after it, is damage.
  std::string tooLong = c_header + fromHex("f4000000 00000000") + recordA();
  scan = dev::node::scanJournal(reinterpret_cast<const unsigned char*>(tooLong.data()),
                                tooLong.size());
  EXPECT_EQ(scan.end, JournalEnd::Damaged);
  EXPECT_EQ(scan.validBytes, 16u);
  // An empty file is clean, unlike one that holds only part of a header.
  EXPECT_EQ(dev::node::scanJournal(data, 0).end, JournalEnd::Clean);
}

TEST(Journal, RewriteDropsCommittedTransactionsAndSecondCopies) {
  testsupport::TempDir dir;
  // The journal keeps asking this set through the lambda's reference, so hashes inserted after the
  // start count at the rewrite. It is declared before the journal so that it outlives it.
  std::set<bytes<32>> committed;
  TxJournal journal(dir / "j", 100, false);
  journal.start({}, [&](const bytes<32>& h) { return committed.count(h) != 0; });
  Transactions all;
  for (uint32_t i = 0; i < 10; ++i) all.push_back(numbered(i));
  ASSERT_TRUE(journal.append(all));
  // An append does not look for copies; the file now has eleven records, and the rewrite has to
  // drop the extra one.
  ASSERT_TRUE(journal.append({all[3]}));  // a second copy
  for (uint32_t i : {0u, 2u, 5u, 9u}) committed.insert(all[i]->hash);
  ASSERT_TRUE(journal.compact());
  // Ten transactions less the four committed leave six. Number 3 appears once, at the place of its
  // first copy.
  const std::vector<uint32_t> live = {1, 3, 4, 6, 7, 8};
  std::string expected = c_header;
  for (uint32_t i : live) {
    unsigned char out[dev::node::c_maxJournalRecordBytes];
    // The pointer is taken to a buffer that the encoder fills before append reads it, whichever
    // argument is evaluated first.
    expected.append(reinterpret_cast<char*>(out), dev::node::encodeJournalRecord(*all[i], out));
  }
  EXPECT_EQ(readFile(dir / "j"), expected);
  EXPECT_EQ(journal.stats().records, live.size());
  EXPECT_EQ(journal.stats().bytes, expected.size());
  EXPECT_EQ(journal.stats().compactions, 1u);
  // Appends go to the new file.
  ASSERT_TRUE(journal.append({all[0]}));
  journal.stop();
  TxJournal reopened(dir / "j", 100, false);
  // Number 0 comes back although it is committed: neither the append nor the recovery asks about
  // commits; the start and the rewrite do.
  const Transactions back = reopened.recover().transactions;
  std::vector<bytes<32>> want;
  for (uint32_t i : live) want.push_back(all[i]->hash);
  want.push_back(all[0]->hash);
  EXPECT_EQ(hashesOf(back), want);
}

TEST(Journal, RewriteIsDueOnePastTheRecordBound) {
  testsupport::TempDir dir;
  // A small bound lets the test stand exactly on it: eight records are not due, the ninth is.
  constexpr size_t bound = 8;
  TxJournal journal(dir / "j", bound, false);
  journal.start({}, none());
  Transactions atBound;
  for (uint32_t i = 0; i < bound; ++i) atBound.push_back(numbered(i));
  ASSERT_TRUE(journal.append(atBound));
  EXPECT_FALSE(journal.compactionDue());
  ASSERT_TRUE(journal.append({numbered(bound)}));
  EXPECT_TRUE(journal.compactionDue());
  ASSERT_TRUE(journal.compact());
  // Nothing was committed: all nine stay, and the next rewrite waits for
  // half a bound more.
  EXPECT_EQ(journal.stats().records, bound + 1);
  // Nine records are still past the bound of eight. Were it applied unchanged, a rewrite would be
  // due again at once and would again drop nothing.
  EXPECT_FALSE(journal.compactionDue());
}

TEST(Journal, RewriteIsDueWhenCommitsReachHalfTheRecords) {
  testsupport::TempDir dir;
  const size_t records = dev::node::c_minCompactRecords;
  // With the record bound at ten times the smallest count worth a rewrite, only the commit rule
  // can make one due here.
  TxJournal journal(dir / "j", 10 * records, false);
  journal.start({}, none());
  Transactions all;
  for (uint32_t i = 0; i < records - 1; ++i) all.push_back(numbered(i));
  ASSERT_TRUE(journal.append(all));
  // Commits are reported as a bare count, here more than the file has records, so that only the
  // file's size holds the rewrite back.
  journal.noteCommitted(records);
  // Below the smallest file worth a rewrite.
  EXPECT_FALSE(journal.compactionDue());
  // One more record brings the file to exactly c_minCompactRecords, and the commits already noted
  // make the rewrite due.
  ASSERT_TRUE(journal.append({numbered(records)}));
  EXPECT_TRUE(journal.compactionDue());

  TxJournal second(dir / "k", 10 * records, false);
  second.start({}, none());
  ASSERT_TRUE(second.append(all));
  ASSERT_TRUE(second.append({numbered(records)}));
  // One short of half. The next call adds 1 to this count and does not replace it, which reaches
  // records / 2.
  second.noteCommitted(records / 2 - 1);
  EXPECT_FALSE(second.compactionDue());
  second.noteCommitted(1);
  EXPECT_TRUE(second.compactionDue());
}

TEST(Journal, AppendAfterStopAndAfterAFailedWriteIsRefused) {
  testsupport::TempDir dir;
  {
    TxJournal journal(dir / "j", 100, false);
    journal.start({}, none());
    journal.stop();
    // A stopped journal refuses by returning false; it does not throw.
    EXPECT_FALSE(journal.append({transactionA()}));
  }
  TxJournal journal(dir / "k", 100, false);
  journal.start({transactionA()}, none());
  testsupport::LogCapture log;
  {
    // The file may grow to 16 + 242 + 10 bytes, so only the first ten of recordB's 245 fit: its
    // length, its checksum and two bytes of payload.
    testsupport::FileSizeLimit limit(c_header.size() + recordA().size() + 10);
    EXPECT_FALSE(journal.append({transactionB()}));
  }
  // Tried outside the limit's scope and still refused: one failed write closes the journal to
  // appends, so no record can land behind the partial one.
  EXPECT_FALSE(journal.append({transactionB()}));
  // Two appends were refused but one error is logged, so a node that goes on refusing does not
  // fill its log.
  ASSERT_EQ(log.messages(google::GLOG_ERROR).size(), 1u);
  EXPECT_NE(log.messages(google::GLOG_ERROR)[0].find("transactions are refused until the node "
                                                     "starts again"),
            std::string::npos);
  // What did get written is a torn tail to the next start.
  journal.stop();
  TxJournal reopened(dir / "k", 100, false);
  const dev::node::JournalRecovery recovery = reopened.recover();
  // Only the transaction given to the start comes back. The other was refused when it was
  // appended, so cutting its ten bytes loses nothing that was accepted.
  EXPECT_EQ(recovery.transactions.size(), 1u);
  EXPECT_TRUE(recovery.cutTail);
}

TEST(Journal, StartFailsWithAClearErrorWhenTheDirectoryIsMissing) {
  testsupport::TempDir dir;
  TxJournal journal(dir / "missing" / "j", 100, false);
  try {
    // Constructing the journal with such a path does not throw; the start does, as it has to write
    // the file. The message carries the full path and the system's reason.
    journal.start({}, none());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write the transaction journal " +
                                         (dir / "missing" / "j").string() +
                                         ": No such file or directory");
  }
}

}  // namespace
