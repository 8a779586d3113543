// An emulated crypto card on a pseudo-terminal, for tests and benchmarks of
// the card link without the hardware.
//
// The emulator opens a pseudo-terminal pair in raw mode, keeps its own slave
// descriptor open (so the line stays up between connectors) and exposes the
// slave as <directory>/<prefix>0, a symbolic link that device discovery
// finds. A thread of its own reads request frames from the master side with
// a frame parser written here (not the system's), answers each with
// OpenSSL's SM2, SM3 and SHA-256, and records every request frame it parsed.
//
// Answers: the request's code with the payload of the command. The random
// source ("generate_rand", code 5) needs no login: its payload is a count
// (u32, 1 to 256) and its answer that many random bytes. Failures
// (wrong PIN, unknown handle, empty slot, malformed payload, unknown command)
// answer with code 0 and a four-byte little-endian status. A storage request
// on a full card answers 03 01 00 01. A verify answers one byte, 0 for a good
// signature and 1 otherwise.
//
// A fault switch acts on one answer only (the next one, or the next one to
// the command it names); pacing holds until switched off. Thread-safety: every public method may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cardemu {

enum class Fault {
  None,
  // No answer at all.
  Silence,
  // The answer after `ms` milliseconds.
  Delay,
  // The first `position` bytes, a pause of `ms` milliseconds, the rest.
  Split,
  // Byte `position` of the answer XOR 0xff.
  FlipByte,
  // The length field one more than the payload holds.
  WrongLength,
  // Byte `position` left out.
  DropByte,
  // `value` put in before byte `position`.
  InsertByte,
  // The answer written twice.
  Duplicate,
  // The answer carries code `value` instead of the request's.
  WrongCode,
  // The master side is closed instead of answering: the line hangs up.
  HangUp,
};

struct FaultSpec {
  Fault kind = Fault::None;
  int ms = 0;
  size_t position = 0;
  uint8_t value = 0;
  // The answer the fault acts on: the next one to a request with this code,
  // or the next one whatever its request when 0.
  uint8_t command = 0;
};

struct Options {
  std::string user = "admin";
  std::string pin = "123456";
  // Where the link to the slave is made; must exist.
  std::string directory;
  std::string prefix = "ttyUSB";
  size_t slots = 4;
  // Bytes take as long as at 115200 baud, 8N1, both ways.
  bool paced = false;
};

// Failure statuses of code-0 answers.
constexpr uint32_t c_statusBadPin = 1;
constexpr uint32_t c_statusBadHandle = 2;
constexpr uint32_t c_statusNoKey = 3;
constexpr uint32_t c_statusMalformed = 4;
constexpr uint32_t c_statusBadContext = 5;
constexpr uint32_t c_statusUnsupported = 6;
constexpr uint32_t c_statusNoSpace = 0x01000103;

class CardEmulator {
 public:
  // Throws std::runtime_error when the pseudo-terminal or the link cannot be
  // made.
  explicit CardEmulator(Options options);
  ~CardEmulator();
  CardEmulator(const CardEmulator&) = delete;
  CardEmulator& operator=(const CardEmulator&) = delete;

  // The link discovery finds, and the terminal it points to.
  const std::string& devicePath() const { return m_linkPath; }
  const std::string& slavePath() const { return m_slaveName; }
  // The emulator's own slave descriptor, to read the line's settings back.
  int slaveFd() const { return m_slave; }

  // Puts the SM2 key with this private scalar into a slot; false for a
  // scalar the curve refuses or a slot out of range.
  bool preloadKey(size_t slot, const uint8_t privateKey[32]);
  // The public key of a slot, X then Y big-endian; empty when the slot is.
  std::vector<uint8_t> slotPublicKey(size_t slot) const;

  void setFault(const FaultSpec& fault);
  void setPaced(bool paced);
  // Writes the bytes to the line at once, as noise or a forged answer.
  void injectRaw(const std::vector<uint8_t>& bytes);
  // Closes the master side now.
  void hangUp();

  // Every request frame parsed so far, whole.
  std::vector<std::vector<uint8_t>> requests() const;
  size_t answersWritten() const;
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  bool waitForAnswers(size_t count, std::chrono::milliseconds timeout) const;
  // Time spent in the cryptography, summed over every answer.
  std::chrono::nanoseconds cryptoTime() const;
  size_t liveHandles() const;
  // Answers about to be written while another request had already arrived:
  // a system that waits for each answer before its next request keeps this
  // at 0.
  size_t overlaps() const;

 private:
  struct Slot;
  struct HashContext;

  void run();
  // The answer frame to a request frame; empty when there is none to give.
  std::vector<uint8_t> answer(const std::vector<uint8_t>& request);
  void writeAnswer(std::vector<uint8_t> frame, const FaultSpec& fault, size_t requestSize);
  void writeAll(const uint8_t* data, size_t length);
  // Sleeps unless stopped; false when stopped.
  bool pause(std::chrono::nanoseconds duration);

  Options m_options;
  int m_master = -1;
  int m_slave = -1;
  int m_wakeRead = -1;
  int m_wakeWrite = -1;
  std::string m_slaveName;
  std::string m_linkPath;
  std::thread m_worker;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_stopping = false;
  bool m_paced = false;
  FaultSpec m_nextFault;
  std::vector<std::vector<uint8_t>> m_received;
  size_t m_written = 0;
  size_t m_overlapCount = 0;
  std::chrono::nanoseconds m_crypto{0};
  std::vector<std::unique_ptr<Slot>> m_slots;
  std::vector<std::vector<uint8_t>> m_handles;
  std::map<uint32_t, std::unique_ptr<HashContext>> m_contexts;
  uint32_t m_nextContext = 1;
  // Serialises writes to the master side.
  std::mutex m_writeMutex;
};

}  // namespace cardemu
