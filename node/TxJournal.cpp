/*
 * Keeps transactions in an append-only file so that they survive a restart. recover() reads what
 * the last run left, and start() then replaces the file with one holding only the transactions
 * passed to it, so anything recovered but not passed on is gone. From then on append() returns
 * true only once its records are synced, with concurrent callers sharing one write and sync.
 * compact() rewrites the file without committed or repeated records while appends go on. m_mutex
 * guards the counters and buffers, and the m_writing turn guards the file itself, so disk work
 * runs with the mutex released.
 */
#include "node/TxJournal.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "proto/class.pb.h"
#include "utils/utils.h"

namespace dev {
namespace node {

namespace {

constexpr unsigned char c_magic[8] = {'T', 'W', 'T', 'X', 'J', 'R', 'N', 'L'};

// The byte-at-a-time table of the reflected Castagnoli polynomial.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> c_crcTable = makeCrcTable();

// Fixed little-endian order, so the file reads the same whatever the byte order of the machine.
void putLe32(unsigned char* out, uint32_t v) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
  out[2] = static_cast<unsigned char>(v >> 16);
  out[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t getLe32(const unsigned char* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

bool allZero(const unsigned char* data, size_t size) {
  return std::all_of(data, data + size, [](unsigned char b) { return b == 0; });
}

std::string errnoText() { return std::strerror(errno); }

// A write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// part of the data may already be in the file.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the bytes [from, to) and needs from <= to. Reaching the end of the file early counts as
// failure, so on true `out` is completely filled. pread leaves the descriptor's own offset alone.
bool readAt(int fd, std::string& out, uint64_t from, uint64_t to) {
  out.resize(static_cast<size_t>(to - from));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, &out[done], out.size() - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Data (and the size, which appending changes) reach the disk.
bool syncData(int fd) {
#ifdef __APPLE__
  // On macOS a plain fsync may leave data in the drive's cache; F_FULLFSYNC asks the drive to
  // write it out too.
  return ::fcntl(fd, F_FULLFSYNC) == 0;
#else
  return ::fdatasync(fd) == 0;
#endif
}

// A rename in the directory reaches the disk.
bool syncDirectory(const boost::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// In the same directory as the journal, hence on the same file system, which rename needs to
// replace the file in one step.
boost::filesystem::path tempPath(const boost::filesystem::path& file) {
  return file.string() + ".tmp";
}

// Writes `bytes` to a fresh temporary file beside `file` and syncs it;
// returns its descriptor (open for appending) or -1.
int writeTemp(const boost::filesystem::path& file, const std::string& bytes) {
  const boost::filesystem::path temp = tempPath(file);
  // O_TRUNC clears what an interrupted earlier rewrite may have left under this name. The
  // descriptor stays valid across the rename and goes on as the journal's own, which is why it is
  // opened with O_APPEND here.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (!writeAll(fd, bytes.data(), bytes.size()) || !syncData(fd)) {
    ::close(fd);
    ::unlink(temp.c_str());
    return -1;
  }
  return fd;
}

// Renames the temporary file over `file` and syncs the directory.
bool installTemp(const boost::filesystem::path& file) {
  if (::rename(tempPath(file).c_str(), file.c_str()) != 0) return false;
  // A file name without a directory has an empty parent path, so the current directory is synced
  // instead. A failed sync only warns: the rename has already happened, and returning false would
  // make compact() keep appending to a file that no longer has a name.
  if (!syncDirectory(file.parent_path().empty() ? "." : file.parent_path())) {
    LOG(WARNING) << "Transaction journal: the directory of " << file.string()
                 << " could not be synced: " << errnoText();
  }
  return true;
}

}  // namespace

// The complement on entry undoes the one on return, so a result passed back in as `crc` continues
// the sum: checksumming 4 bytes and then the payload gives the same value as one pass over both
// joined.
uint32_t crc32c(const void* data, size_t size, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = c_crcTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Bytes 0-7 hold the magic, 8-11 the version and 12-15 the checksum of the 12 bytes before it.
std::string journalHeader() {
  unsigned char header[c_journalHeaderBytes];
  std::memcpy(header, c_magic, sizeof(c_magic));
  putLe32(header + 8, c_journalVersion);
  putLe32(header + 12, crc32c(header, 12));
  return std::string(reinterpret_cast<const char*>(header), sizeof(header));
}

// Writes the length (bytes 0-3), the checksum (4-7) and the payload after the prefix, and returns
// the bytes used. The payload goes first because its length is known only afterwards. The checksum
// covers length and payload but not itself. `out` needs room for the largest record, as nothing
// here checks it.
size_t encodeJournalRecord(const core::Transaction& transaction, unsigned char* out) {
  const size_t length = transaction.writeProto(out + c_journalRecordPrefixBytes, true);
  putLe32(out, static_cast<uint32_t>(length));
  uint32_t crc = crc32c(out, 4);
  crc = crc32c(out + c_journalRecordPrefixBytes, length, crc);
  putLe32(out + 4, crc);
  return c_journalRecordPrefixBytes + length;
}

// Walks the records from the header on and stops at the first that does not hold up, telling a
// write that was cut short (TornTail) from contents that changed (Damaged). validBytes stays at
// the end of the last good record, and the records before the stop remain usable in either case.
JournalScan scanJournal(const unsigned char* data, size_t size) {
  JournalScan scan;
  if (size == 0) return scan;
  const std::string header = journalHeader();
  if (size < c_journalHeaderBytes) {
    // A header that did not finish is a prefix of the one we write.
    scan.end =
        std::memcmp(data, header.data(), size) == 0 ? JournalEnd::TornTail : JournalEnd::Damaged;
    return scan;
  }
  if (std::memcmp(data, c_magic, sizeof(c_magic)) != 0 || getLe32(data + 12) != crc32c(data, 12)) {
    // After a crash a file can have its new size but zeros in place of the data, so an all-zero
    // file counts as an unfinished write.
    scan.end = allZero(data, size) ? JournalEnd::TornTail : JournalEnd::Damaged;
    return scan;
  }
  // Looked at only after the header's checksum held, so a different number here is a version that
  // was really written and not a flipped bit.
  if (getLe32(data + 8) != c_journalVersion) {
    scan.unknownVersion = getLe32(data + 8);
    scan.end = JournalEnd::Damaged;
    return scan;
  }
  size_t at = c_journalHeaderBytes;
  scan.validBytes = at;
  while (at < size) {
    const size_t left = size - at;
    if (left < c_journalRecordPrefixBytes) {
      scan.end = JournalEnd::TornTail;
      return scan;
    }
    const size_t length = getLe32(data + at);
    // The bound is checked before the length is used, so a garbage length is not mistaken for a
    // long record that was cut short.
    if (length == 0 || length > c_maxJournalPayloadBytes) {
      scan.end = allZero(data + at, left) ? JournalEnd::TornTail : JournalEnd::Damaged;
      return scan;
    }
    // With 200 bytes left and a prefix announcing 300 of payload, the record was not written to
    // its end.
    if (left < c_journalRecordPrefixBytes + length) {
      scan.end = JournalEnd::TornTail;
      return scan;
    }
    uint32_t crc = crc32c(data + at, 4);
    crc = crc32c(data + at + c_journalRecordPrefixBytes, length, crc);
    if (crc != getLe32(data + at + 4)) {
      // A bad checksum in the record that ends exactly at the end of the file is taken as an
      // interrupted write. With more bytes after it, it means damage.
      const bool last = left == c_journalRecordPrefixBytes + length;
      scan.end = last || allZero(data + at, left) ? JournalEnd::TornTail : JournalEnd::Damaged;
      return scan;
    }
    scan.records.push_back({at + c_journalRecordPrefixBytes, length});
    at += c_journalRecordPrefixBytes + length;
    scan.validBytes = at;
  }
  return scan;
}

// Returns null when the bytes do not parse as the message or when the transaction refuses its
// contents.
std::shared_ptr<core::Transaction> decodeJournalPayload(const unsigned char* data, size_t size) {
  TransactionProto message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return nullptr;
  auto transaction = std::make_shared<core::Transaction>();
  if (!transaction->fromProto(message)) return nullptr;
  return transaction;
}

TxJournal::TxJournal(boost::filesystem::path file, size_t recordBound, bool background)
    : m_file(std::move(file)), m_recordBound(recordBound), m_background(background) {}

TxJournal::~TxJournal() { stop(); }

// Call before start(), which overwrites the file. A missing file gives an empty result. A torn
// tail is only left out of the result here, and the bytes go when start() writes the new file. A
// damaged file is renamed out of the way, and the records ahead of the damage are still returned.
JournalRecovery TxJournal::recover() {
  JournalRecovery recovery;
  boost::system::error_code ec;
  if (!boost::filesystem::exists(m_file, ec)) return recovery;
  std::string bytes;
  bool readable = false;
  const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    readable = ::fstat(fd, &st) == 0 && readAt(fd, bytes, 0, static_cast<uint64_t>(st.st_size));
    ::close(fd);
  }
  JournalScan scan;
  if (readable) {
    scan = scanJournal(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  } else {
    scan.end = JournalEnd::Damaged;
  }
  for (const JournalScan::Record& record : scan.records) {
    auto transaction = decodeJournalPayload(
        reinterpret_cast<const unsigned char*>(bytes.data()) + record.offset, record.length);
    if (transaction) {
      recovery.transactions.push_back(std::move(transaction));
    } else {
      // The checksum held but the payload does not decode: it is counted and skipped, and later
      // records are still read.
      ++recovery.unreadable;
    }
  }
  if (scan.end == JournalEnd::TornTail) {
    recovery.cutTail = true;
    LOG(WARNING) << "Transaction journal: cut a torn last record at byte " << scan.validBytes
                 << " of " << bytes.size() << " (a write that did not finish); "
                 << scan.records.size() << " records kept";
  } else if (scan.end == JournalEnd::Damaged) {
    boost::filesystem::path aside = m_file.string() + ".damaged";
    // rename replaces an existing target silently, so a free name is looked for first: .damaged,
    // then .damaged.2, .damaged.3 and so on.
    for (int n = 2; boost::filesystem::exists(aside, ec); ++n)
      aside = m_file.string() + ".damaged." + std::to_string(n);
    const bool moved = ::rename(m_file.c_str(), aside.c_str()) == 0;
    if (moved) recovery.movedAside = aside;
    std::string what;
    if (!readable) {
      what = "unreadable (" + errnoText() + ")";
    } else if (scan.unknownVersion) {
      what = "of format version " + std::to_string(*scan.unknownVersion);
    } else {
      what = "damaged at byte " + std::to_string(scan.validBytes) + " of " +
             std::to_string(bytes.size());
    }
    LOG(ERROR) << "Transaction journal: " << m_file.string() << " is " << what << "; "
               << (moved ? "moved aside to " + aside.string() : "could not be moved aside")
               << ", starting with the " << scan.records.size() << " records read before it";
  }
  return recovery;
}

// Writes a complete new journal before any state changes, and throws if that fails. With a
// background compactor, stop() must come between two starts, because assigning to a thread that is
// still joinable ends the process.
void TxJournal::start(const std::vector<std::shared_ptr<core::Transaction>>& keep,
                      IsCommitted isCommitted) {
  std::string bytes = journalHeader();
  // Sized for the largest possible records, then cut down to what the encoding really used.
  bytes.resize(c_journalHeaderBytes + keep.size() * c_maxJournalRecordBytes);
  size_t used = c_journalHeaderBytes;
  for (const auto& transaction : keep)
    used += encodeJournalRecord(*transaction, reinterpret_cast<unsigned char*>(&bytes[used]));
  bytes.resize(used);
  const int fd = writeTemp(m_file, bytes);
  if (fd < 0 || !installTemp(m_file)) {
    const std::string why = errnoText();
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot write the transaction journal " + m_file.string() + ": " +
                             why);
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isCommitted = std::move(isCommitted);
    m_fd = fd;
    m_running = true;
    m_broken = false;
    m_stop = false;
    m_records = keep.size();
    m_bytes = used;
    // The record count past which a rewrite is due whatever the hint says. With a bound of 1000,
    // 200 kept records give 1000, while 800 give 1300, so a journal that is still full of live
    // records is not rewritten again at once.
    m_forcedAt = std::max<uint64_t>(m_recordBound, m_records + m_recordBound / 2);
    m_committedHint = 0;
  }
  if (m_background) {
    m_compactor = std::thread([this] {
      utils::setThreadName("tw-journal");
      compactLoop();
    });
  }
}

// The compactor is joined before the mutex is taken, since it needs that mutex to finish. A second
// call finds m_running false and returns, so the destructor may follow an explicit stop().
void TxJournal::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wakeCompactor.notify_all();
  if (m_compactor.joinable()) m_compactor.join();
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_running) return;
  // Waits for a write in progress, so the descriptor is not closed under it. Giving the turn back
  // wakes waiting appenders, which then see m_running false and return false unless their group is
  // already on disk.
  takeTurn(lock);
  m_running = false;
  ::close(m_fd);
  m_fd = -1;
  giveTurn(lock);
}

// The turn is the right to use the file with the mutex released. Whoever takes it must give it
// back on every path, or appends, rewrites and stop() wait forever.
void TxJournal::takeTurn(std::unique_lock<std::mutex>& lock) {
  m_written.wait(lock, [this] { return !m_writing; });
  m_writing = true;
}

void TxJournal::giveTurn(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  m_writing = false;
  m_written.notify_all();
}

// Blocks until this group is synced. For example, while A writes group 1, B and C queue groups 2
// and 3; B wakes first, writes both with one sync and sets m_durable to 3, and C returns without
// touching the disk. False means the group is not known to be on disk, though parts of it may be.
bool TxJournal::append(const std::vector<std::shared_ptr<core::Transaction>>& transactions) {
  if (transactions.empty()) return true;
  // Encoded before the lock, into this thread's buffer (which keeps its
  // capacity from call to call).
  thread_local std::string encoded;
  encoded.resize(transactions.size() * c_maxJournalRecordBytes);
  size_t used = 0;
  for (const auto& transaction : transactions)
    used += encodeJournalRecord(*transaction, reinterpret_cast<unsigned char*>(&encoded[used]));

  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_running || m_broken) return false;
  m_pending.append(encoded.data(), used);
  m_pendingRecords += transactions.size();
  const uint64_t mine = ++m_queued;
  while (m_durable < mine) {
    if (!m_running || m_broken) return false;
    if (m_writing) {
      m_written.wait(lock);
      continue;
    }
    // Leader: writes every group queued so far, its own included.
    m_writing = true;
    // m_writeBuffer was cleared by the previous leader, so the swap leaves m_pending empty for
    // groups that arrive during the write. Only the holder of the turn touches m_writeBuffer,
    // which is why it can be read below without the mutex.
    m_writeBuffer.swap(m_pending);
    const uint64_t through = m_queued;
    const uint64_t records = m_pendingRecords;
    m_pendingRecords = 0;
    const int fd = m_fd;
    lock.unlock();
    const bool ok = writeAll(fd, m_writeBuffer.data(), m_writeBuffer.size()) && syncData(fd);
    const std::string why = ok ? std::string() : errnoText();
    lock.lock();
    if (ok) {
      m_durable = through;
      m_bytes += m_writeBuffer.size();
      m_records += records;
      m_appended += records;
      ++m_syncs;
      if (m_background && compactionDueLocked()) m_wakeCompactor.notify_one();
    } else {
      // After a failed write the file may end in part of a record, and a scan stops there, so
      // records appended behind it would be lost at the next recovery. Further appends are
      // therefore refused until start() writes a new file.
      m_broken = true;
      LOG(ERROR) << "Transaction journal: cannot write " << m_file.string() << ": " << why
                 << "; transactions are refused until the node starts again";
    }
    m_writeBuffer.clear();
    giveTurn(lock);
  }
  return true;
}

// The count only decides when a rewrite is worth its cost. Which records go is decided by asking
// m_isCommitted about each one.
void TxJournal::noteCommitted(size_t transactions) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_committedHint += transactions;
  if (m_background && compactionDueLocked()) m_wakeCompactor.notify_one();
}

bool TxJournal::compactionDue() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return compactionDueLocked();
}

// The caller holds m_mutex. Besides the forced limit, a rewrite is due once the hint reaches half
// the records, such as 5000 committed of 10000, provided the journal has the minimum size.
bool TxJournal::compactionDueLocked() const {
  if (!m_running || m_broken) return false;
  return m_records > m_forcedAt ||
         (m_records >= c_minCompactRecords && 2 * m_committedHint >= m_records);
}

void TxJournal::compactLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (true) {
    m_wakeCompactor.wait(lock, [this] { return m_stop || compactionDueLocked(); });
    if (m_stop) return;
    // compact() locks m_mutex itself. A notification sent while it runs is not lost, as the wait
    // checks its condition before sleeping.
    lock.unlock();
    (void)compact();
    lock.lock();
  }
}

// Filters the synced part of the file into a temporary one while appends continue, then holds them
// up only to copy what was added since and swap the files. m_compactMutex, taken before m_mutex,
// keeps two rewrites from sharing the temporary file.
bool TxJournal::compact() {
  std::lock_guard<std::mutex> compacting(m_compactMutex);
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_running || m_broken) return false;
  // What is on disk now (m_bytes counts only synced groups, so it ends at
  // a record's end); appends go on while it is read and filtered.
  const uint64_t firstEnd = m_bytes;
  const uint64_t firstRecords = m_records;
  const uint64_t firstHint = m_committedHint;
  lock.unlock();

  // For the steps before the turn is taken. It locks m_mutex, so it must be called with the mutex
  // released.
  auto fail = [&](const char* step) {
    LOG(WARNING) << "Transaction journal: rewrite failed (" << step << ": " << errnoText()
                 << "); the file stays as it was";
    std::lock_guard<std::mutex> relock(m_mutex);
    // Not due again before more has happened.
    m_committedHint = 0;
    m_forcedAt = std::max<uint64_t>(m_forcedAt, m_records + m_recordBound / 2);
    return false;
  };

  std::string old;
  // The old file is opened for appending only, so it is read through a
  // descriptor of its own.
  const int readFd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (readFd < 0) return fail("open");
  const bool read = readAt(readFd, old, 0, firstEnd);
  if (!read) {
    ::close(readFd);
    return fail("read");
  }
  const JournalScan scan =
      scanJournal(reinterpret_cast<const unsigned char*>(old.data()), old.size());
  std::string fresh = journalHeader();
  fresh.reserve(old.size());
  std::unordered_set<utils::bytes<32>, utils::h256_hash> seen;
  uint64_t kept = 0;
  for (const JournalScan::Record& record : scan.records) {
    const auto* payload = reinterpret_cast<const unsigned char*>(old.data()) + record.offset;
    const auto transaction = decodeJournalPayload(payload, record.length);
    // Undecodable records are dropped here too. Of records with the same hash the first
    // uncommitted one stays. The callback runs without m_mutex, at the same time as appends.
    if (!transaction || m_isCommitted(transaction->hash) || !seen.insert(transaction->hash).second)
      continue;
    // Copied with its prefix, so the stored length and checksum still match.
    fresh.append(old, record.offset - c_journalRecordPrefixBytes,
                 c_journalRecordPrefixBytes + record.length);
    ++kept;
  }
  old.clear();
  const int fd = writeTemp(m_file, fresh);
  if (fd < 0) {
    ::close(readFd);
    return fail("write");
  }

  // Records appended meanwhile are copied over as they are, with the
  // writer's turn held until the new file replaces the old one.
  lock.lock();
  takeTurn(lock);
  const uint64_t secondEnd = m_bytes;
  const uint64_t tailRecords = m_records - firstRecords;
  lock.unlock();
  std::string tail;
  // Only the bytes after firstEnd are missing from the new file. With an empty tail writeTemp has
  // already synced everything. The rename comes last, so a failure before it leaves the old
  // journal in place.
  bool ok = readAt(readFd, tail, firstEnd, secondEnd) && writeAll(fd, tail.data(), tail.size()) &&
            (tail.empty() || syncData(fd)) && installTemp(m_file);
  const std::string why = errnoText();
  ::close(readFd);
  lock.lock();
  if (!ok) {
    m_committedHint = 0;
    m_forcedAt = std::max<uint64_t>(m_forcedAt, m_records + m_recordBound / 2);
    giveTurn(lock);
    lock.unlock();
    ::close(fd);
    ::unlink(tempPath(m_file).c_str());
    LOG(WARNING) << "Transaction journal: rewrite failed (" << why << "); the file stays as it was";
    return false;
  }
  ::close(m_fd);
  m_fd = fd;
  // If 10000 bytes were filtered down to 4000 and the file had meanwhile grown to 12500, the new
  // one has 4000 + 2500 = 6500. Tail records are copied unfiltered and wait for the next rewrite.
  m_bytes = fresh.size() + tail.size();
  m_records = kept + tailRecords;
  // Takes off only what was counted before the filtering. With 500 at the start and 540 now, 40
  // remain for commits the filter may have missed.
  m_committedHint -= std::min(firstHint, m_committedHint);
  m_forcedAt = std::max<uint64_t>(m_recordBound, m_records + m_recordBound / 2);
  ++m_compactions;
  giveTurn(lock);
  return true;
}

// Taken under one lock, so the numbers belong to the same moment. Records and bytes describe the
// current file and shrink with a rewrite.
JournalStats TxJournal::stats() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  JournalStats stats;
  stats.records = m_records;
  stats.bytes = m_bytes;
  stats.appended = m_appended;
  stats.syncs = m_syncs;
  stats.compactions = m_compactions;
  return stats;
}

}  // namespace node
}  // namespace dev
