// The transaction journal: an append-only file beside the chain's stores
// that holds every transaction the node accepted from a JSON-RPC client and
// that no block of the preferred chain carries yet, so that a transaction
// whose hash the node answered survives a crash or a restart.
//
// File layout (all integers little-endian):
//
//   header, 16 bytes:
//     0..7    magic, the 8 ASCII bytes "TWTXJRNL" (54 57 54 58 4a 52 4e 4c)
//     8..11   format version, uint32 = 1 (01 00 00 00)
//     12..15  CRC-32C of bytes 0..11
//   then records, one after the other, each:
//     0..3    payload length L, uint32, 1 <= L <= c_maxJournalPayloadBytes
//     4..7    CRC-32C of the 4 length bytes followed by the L payload bytes
//     8..     the payload: the transaction's sealed protocol-buffer encoding
//             (TransactionProto with hash and signature, as
//             Transaction::writeProto(out, true) writes it)
//
// CRC-32C is the Castagnoli CRC (polynomial 0x1edc6f41, reflected, initial
// value and final xor 0xffffffff; the check value of "123456789" is
// 0xe3069283).
//
// Reading (scanJournal) stops at the first record that does not check out:
//   - torn tail: the bad record runs to the end of the file (fewer bytes left
//     than a record prefix or than its length says, a record ending exactly
//     at the end of the file with a wrong checksum, or nothing but zero bytes
//     from there on). A write that did not finish leaves this; it is cut.
//   - damaged: anything else (a bad header, an unknown version, a bad record
//     with more bytes after it). The file is moved aside and the node starts
//     with the records read before the damage.
//
// A transaction is written once when accepted. The file is rewritten without
// what the preferred chain carries (compaction) by the journal's own thread,
// when the blocks committed since the last rewrite hold at least half as many
// transactions as the file has records, or at once when the file holds more
// than its record bound (c_journalRecordsPerPoolItem times the pool's
// capacity): the live records are at most the pooled transactions, so the
// file stays within about twice the pool bound.
//
// Thread safety: append(), noteCommitted() and the accessors from any
// thread; recover(), start() and stop() from the owner's thread.
#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Transaction.h"
#include "utils/bytes.h"

namespace dev {
namespace node {

// The journal's file name, in the chain's directory beside its stores.
constexpr const char* c_journalFileName = "transactions.journal";
constexpr size_t c_journalHeaderBytes = 16;
constexpr uint32_t c_journalVersion = 1;
// Length and checksum before each payload.
constexpr size_t c_journalRecordPrefixBytes = 8;
// The longest payload: the longest sealed transaction encoding.
constexpr size_t c_maxJournalPayloadBytes = core::Transaction::c_maxProtoBytes;
constexpr size_t c_maxJournalRecordBytes = c_journalRecordPrefixBytes + c_maxJournalPayloadBytes;
// The record bound is this many records per item of pool capacity.
constexpr size_t c_journalRecordsPerPoolItem = 2;
// Fewer records than this are not rewritten for commits alone.
constexpr size_t c_minCompactRecords = 1024;

// CRC-32C of the bytes, continuing from `crc` (0 to start).
uint32_t crc32c(const void* data, size_t size, uint32_t crc = 0);

// The 16 header bytes.
std::string journalHeader();
// Writes one record for the transaction to `out` (room for
// c_maxJournalRecordBytes); returns its size.
size_t encodeJournalRecord(const core::Transaction& transaction, unsigned char* out);

enum class JournalEnd {
  Clean,     // every byte belongs to the header or a good record (or the file is empty)
  TornTail,  // the last record (or the header) did not finish
  Damaged,   // a bad header, or a bad record with bytes after it
};

struct JournalScan {
  // Where each good record's payload lies, in file order.
  struct Record {
    size_t offset = 0;
    size_t length = 0;
  };
  std::vector<Record> records;
  // Bytes of the header and every good record before the first bad one (0
  // without a good header).
  size_t validBytes = 0;
  JournalEnd end = JournalEnd::Clean;
  // The header's version field when the header checks out but names
  // another version (then `end` is Damaged).
  std::optional<uint32_t> unknownVersion;
};

// Reads a journal's bytes as the layout above says. Never fails: what does
// not check out ends the scan.
JournalScan scanJournal(const unsigned char* data, size_t size);

// The transaction in a record's payload; null when it is no transaction.
std::shared_ptr<core::Transaction> decodeJournalPayload(const unsigned char* data, size_t size);

// What start() found of an earlier run.
struct JournalRecovery {
  std::vector<std::shared_ptr<core::Transaction>> transactions;  // file order
  // Records with a good checksum that hold no transaction.
  size_t unreadable = 0;
  // A torn tail was cut, or the file was moved aside as damaged (to movedAside).
  bool cutTail = false;
  std::optional<boost::filesystem::path> movedAside;
};

struct JournalStats {
  uint64_t records = 0;      // in the file now
  uint64_t bytes = 0;        // the file's size
  uint64_t appended = 0;     // records appended since start
  uint64_t syncs = 0;        // group writes (one write and one data sync each)
  uint64_t compactions = 0;  // rewrites
};

class TxJournal {
 public:
  // True when a block of the preferred chain carries the transaction.
  using IsCommitted = std::function<bool(const dev::utils::bytes<32>&)>;

  // `recordBound`: the file is rewritten at once when it holds more records.
  // `background`: a thread rewrites the file when due (false: only
  // compact() does, for tests).
  TxJournal(boost::filesystem::path file, size_t recordBound, bool background = true);
  ~TxJournal();
  TxJournal(const TxJournal&) = delete;
  TxJournal& operator=(const TxJournal&) = delete;

  // Reads what an earlier run left: a torn tail is cut and a damaged file is
  // moved aside ("<name>.damaged", then ".damaged.2", ...), each with a log
  // line; what could be read is returned. Never throws for the file's
  // contents.
  JournalRecovery recover();
  // Writes a fresh journal holding `keep` (a temporary file, synced and
  // renamed over the old one), opens it for appending and starts the
  // compaction thread. Throws std::runtime_error when it cannot be written.
  void start(const std::vector<std::shared_ptr<core::Transaction>>& keep, IsCommitted isCommitted);
  // Ends the compaction thread and closes the file; idempotent. Appends
  // after stop() return false.
  void stop();

  // Appends one record per transaction and returns once they are on disk.
  // Calls that arrive while another call writes wait for it and are then
  // written together, by one of them, with one write and one data sync.
  // False when the file cannot be written; the journal then refuses every
  // later append (one ERROR line) until it is started again.
  bool append(const std::vector<std::shared_ptr<core::Transaction>>& transactions);
  // Blocks of the preferred chain that carry `transactions` transactions
  // joined it (some of them may never have been journaled).
  void noteCommitted(size_t transactions);

  // Whether a rewrite is due (see the file comment).
  bool compactionDue() const;
  // Rewrites the file without the records of committed transactions (and
  // without second copies). Appends go on meanwhile and are kept; they wait
  // only while the records written during the rewrite are copied over and
  // the file is renamed. False (the old file stays) when it cannot write.
  bool compact();

  JournalStats stats() const;
  const boost::filesystem::path& file() const { return m_file; }

 private:
  bool compactionDueLocked() const;
  void compactLoop();
  // Takes the writer's turn (no append writes meanwhile).
  void takeTurn(std::unique_lock<std::mutex>& lock);
  void giveTurn(std::unique_lock<std::mutex>& lock);

  const boost::filesystem::path m_file;
  const size_t m_recordBound;
  const bool m_background;
  IsCommitted m_isCommitted;

  mutable std::mutex m_mutex;
  std::condition_variable m_written;  // a group was written, or the turn came free
  std::condition_variable m_wakeCompactor;
  int m_fd = -1;           // changed only by the writer's turn holder
  bool m_writing = false;  // someone holds the writer's turn
  bool m_broken = false;
  bool m_running = false;
  bool m_stop = false;
  std::string m_pending;  // records waiting for the next group write
  uint64_t m_pendingRecords = 0;
  uint64_t m_queued = 0;      // groups of records queued (append calls)
  uint64_t m_durable = 0;     // ... and written and synced
  std::string m_writeBuffer;  // the writing group's records (turn holder only)
  uint64_t m_records = 0;
  uint64_t m_bytes = 0;
  uint64_t m_forcedAt = 0;  // more records than this: rewrite at once
  uint64_t m_committedHint = 0;
  uint64_t m_appended = 0;
  uint64_t m_syncs = 0;
  uint64_t m_compactions = 0;

  std::mutex m_compactMutex;  // one rewrite at a time
  std::thread m_compactor;
};

}  // namespace node
}  // namespace dev
