// Transaction journals as a crash or a damaged disk may leave them: the scan
// ends within the bytes, its good records lie one after the other from the
// header on and are exactly the bytes a writer would give them, a clean end
// covers every byte, and a transaction read from a record is written back as
// a record that scans clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "node/TxJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dev::node;
  const JournalScan scan = scanJournal(data, size);
  if (scan.validBytes > size) std::abort();
  if (scan.end == JournalEnd::Clean && size != 0 && scan.validBytes != size) std::abort();
  if (scan.validBytes == 0) {
    if (!scan.records.empty()) std::abort();
    return 0;
  }
  // The header is the one we write.
  if (scan.validBytes < c_journalHeaderBytes ||
      std::memcmp(data, journalHeader().data(), c_journalHeaderBytes) != 0) {
    std::abort();
  }
  size_t at = c_journalHeaderBytes;
  for (const JournalScan::Record& record : scan.records) {
    if (record.offset != at + c_journalRecordPrefixBytes || record.length == 0 ||
        record.length > c_maxJournalPayloadBytes) {
      std::abort();
    }
    const uint32_t length = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 |
                            uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 24;
    if (length != record.length) std::abort();
    const uint32_t crc = crc32c(data + record.offset, record.length, crc32c(data + at, 4));
    const uint32_t stored = uint32_t(data[at + 4]) | uint32_t(data[at + 5]) << 8 |
                            uint32_t(data[at + 6]) << 16 | uint32_t(data[at + 7]) << 24;
    if (crc != stored) std::abort();
    at = record.offset + record.length;

    const auto transaction = decodeJournalPayload(data + record.offset, record.length);
    if (!transaction) continue;
    unsigned char again[c_maxJournalRecordBytes + c_journalHeaderBytes];
    std::memcpy(again, journalHeader().data(), c_journalHeaderBytes);
    const size_t n = encodeJournalRecord(*transaction, again + c_journalHeaderBytes);
    const JournalScan rescan = scanJournal(again, c_journalHeaderBytes + n);
    if (rescan.end != JournalEnd::Clean || rescan.records.size() != 1) std::abort();
    const auto back =
        decodeJournalPayload(again + rescan.records[0].offset, rescan.records[0].length);
    if (!back || back->hash != transaction->hash || back->data != transaction->data ||
        back->signature != transaction->signature || back->publicKey != transaction->publicKey ||
        back->timestamp != transaction->timestamp) {
      std::abort();
    }
  }
  if (at != scan.validBytes) std::abort();
  return 0;
}
