// The serial link to the crypto card: the frame format spoken in both
// directions, the parser of received frames, a frame reader that finds frames
// in a byte stream that may hold noise, and the connector that owns the port
// and its receive thread.
//
// Frame, the same in both directions (numbers little-endian, L the payload
// length):
//
//   55 AA | reserved1 | command | reserved2 | L (2) | payload (L) | checksum (2) | AA 55
//
// reserved1 and reserved2 are 1 in every request and ignored on receipt. The
// checksum is the two's complement, modulo 65536, of the sum of command,
// reserved2, L (as one 16-bit number) and every payload byte, so that the sum
// plus the checksum is 0 modulo 65536. reserved1 is not covered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/RingBuffer.h"

namespace dev {
namespace crypto {

constexpr uint8_t c_frameStart1 = 0x55;
constexpr uint8_t c_frameStart2 = 0xAA;
constexpr uint8_t c_frameEnd1 = 0xAA;
constexpr uint8_t c_frameEnd2 = 0x55;
// Start bytes, reserved1, command, reserved2 and the length.
constexpr size_t c_frameHeaderSize = 7;
// Header, checksum and end bytes: a frame is c_frameOverhead + L bytes.
constexpr size_t c_frameOverhead = 11;
constexpr size_t c_maxFramePayload = 65535;
// The receive ring; an answer longer than this can never be taken and is
// discarded, so answers carry at most 1013 payload bytes.
constexpr size_t c_receiveBufferSize = 1024;
// The serial line's speed.
constexpr unsigned long c_cardBaudRate = 115200;

// The checksum field of a frame with these fields.
uint16_t frameChecksum(uint8_t command, uint8_t reserved2, uint16_t length, const uint8_t* payload);

// A request frame: reserved bytes 1, the code, the payload and its checksum.
// Throws std::length_error for a payload above c_maxFramePayload bytes.
std::vector<uint8_t> encodeFrame(uint8_t command, const uint8_t* payload, size_t length);

// A received frame, parsed. A frame shorter than 11 bytes, with wrong start
// or end bytes, or whose length field reaches past `size` keeps every default
// (command 0, "invalid"). A frame whose checksum does not add up keeps its
// fields and payload but gets command 0.
struct qe_SerialFrame {
  qe_SerialFrame() = default;
  qe_SerialFrame(const unsigned char* data, size_t size);

  uint8_t reserved1 = 1;
  uint8_t command = 0;
  uint8_t reserved2 = 1;
  uint16_t length = 0;
  std::unique_ptr<uint8_t[]> payload;
  uint16_t checksum = 0;
};

// Cuts whole frames out of a byte stream. It hunts for the start bytes,
// discards a frame whose length could never fit its ring, and checks the end
// bytes; on any mismatch it drops one byte and looks again, so one lost or
// foreign byte costs at most the frame it hit. The checksum is left to
// qe_SerialFrame, so that a damaged answer still ends its request at once.
// Not thread-safe.
class qe_FrameReader {
 public:
  explicit qe_FrameReader(size_t capacity = c_receiveBufferSize);

  // Free space to read into (null, 0 when the ring is full), then commit(n).
  std::pair<uint8_t*, size_t> writeSpan() { return m_ring.writeSpan(); }
  void commit(size_t n) { m_ring.commitWrite(n); }
  // Copies what fits of data into the ring; returns the count taken.
  size_t write(const uint8_t* data, size_t length);

  // Moves the next complete frame, start bytes to end bytes, into `frame`;
  // false when none is complete yet.
  bool next(std::vector<uint8_t>& frame);

  // Bytes held, and the size of the frame they begin when it is still
  // incomplete (0 when unknown).
  size_t held() const { return m_ring.size(); }
  size_t needed() const { return m_need; }
  // Bytes dropped while looking for frames, since construction.
  size_t discarded() const { return m_dropped; }
  size_t capacity() const { return m_ring.capacity(); }
  void clear();

 private:
  void dropOne();

  dev::utils::RingBuffer m_ring;
  size_t m_need = 0;
  size_t m_dropped = 0;
};

// Time limits of one request.
struct qe_LinkTimeouts {
  // From the start of the write to the last byte of the answer; the same
  // for the answer to a resynchronisation.
  std::chrono::milliseconds answer{5000};
  // For the whole request frame to be written.
  std::chrono::milliseconds send{1000};
  // After a request that got no answer, the next request is written only
  // once the line has been quiet this long, counted from the failure and
  // from the last byte received, so that the card has finished with what it
  // was doing before it is asked to resynchronise.
  std::chrono::milliseconds quiet{200};
};

// The command that resynchronises the link: the card's random source, which
// needs no login. Its payload is a count (u32) and its answer that many
// bytes; no other request uses its code.
constexpr char c_resyncCommand[] = "generate_rand";
// Resynchronisations ask for 1 to c_resyncCounts bytes, each a count other
// than the one before.
constexpr uint32_t c_resyncCounts = 8;

// The receive thread leaves the port to requests and watches it again once
// no request has run for this long.
constexpr std::chrono::milliseconds c_receiverIdle{20};

// Owns the serial port of one card and the thread that watches it.
//
// A request writes one frame and waits, with a deadline, for the next frame
// the card sends that carries the request's command code or 0. The requesting
// thread reads the port itself while its request is in flight, so an answer
// reaches it without a hand-off between threads. The receive thread watches
// the port only while no request has run for c_receiverIdle: it drops frames
// no request waits for and notices a hang-up of an idle line. Frames still
// buffered when a request starts are dropped before it is written. End of
// file or a hang-up marks the link lost: the waiting request fails and every
// later one fails at once. The port is locked with flock so that two
// connectors never share one byte stream.
//
// The card answers requests in order, but nothing in an answer names its
// request: an answer that comes after its request gave up, or a second copy
// of one, would be taken for the next request's answer when its code fits.
// So a request is written only while the link is in step. It is out of step
// once opened, after a request that got no answer or no intact one, and
// after any frame or byte that no request waited for; and a request whose
// code, or 0, is that of the last answer is never written straight after it,
// since a copy of that answer may still be on its way. Before such a request
// the link resynchronises: it asks the card for c_resyncCommand with a count
// it chose and drops every frame until the answer of that code and size
// arrives, which the card writes only after everything it owed before. When
// that answer does not come within the deadline the request fails without
// being written, and the next one resynchronises again.
//
// Thread-safety: one connector may be shared by several threads; requests are
// serialised. Destruction must not race with a request (the card sees to it).
class qe_crypto_card_connector {
 public:
  // Closed: no port, no thread; openDevice opens it.
  explicit qe_crypto_card_connector(qe_LinkTimeouts timeouts = {});
  // Opens the first entry of `directory` whose name starts with `prefix`;
  // logs FATAL (which ends the process) when there is none.
  qe_crypto_card_connector(const std::string& directory, const std::string& prefix,
                           qe_LinkTimeouts timeouts = {});
  ~qe_crypto_card_connector();
  qe_crypto_card_connector(const qe_crypto_card_connector&) = delete;
  qe_crypto_card_connector& operator=(const qe_crypto_card_connector&) = delete;

  // Opens, locks and configures the port and starts the receive thread. Does
  // nothing when a port is open; on failure prints why and stays closed.
  void openDevice(const std::string& path);
  // A port is open and the link has not been lost.
  bool isOpen() const;

  // Writes the whole buffer within the send deadline.
  [[nodiscard]] bool send(const unsigned char* data, size_t length);
  // Writes a request frame carrying `command` and returns the answer frame,
  // whole; empty when the link is down, the write fails or no answer comes
  // within the deadline (each printed on standard error).
  [[nodiscard]] std::vector<uint8_t> exchange(const std::vector<uint8_t>& frame, uint8_t command);

  // Ends the receive thread, closes the port and fails a waiting request.
  // Idempotent; the destructor calls it.
  void shutdown();

  const qe_LinkTimeouts& timeouts() const { return m_limits; }
  // Answers no request waited for, and noise bytes skipped, since opening.
  size_t droppedAnswers() const { return m_droppedFrames.load(); }
  size_t discardedBytes() const { return m_discardedCount.load(); }

  // Raw mode, the given speed, 8 data bits, no parity, one stop bit, modem
  // lines ignored, reads that return what is there; pending input discarded;
  // on Linux the driver's low-latency mode where it has one. 0 on success,
  // -1 (with the system error printed) on failure.
  static int uart_for_mac_init(int fd, unsigned long baud);
  // Full paths of the entries of `directory` whose names start with
  // `prefix`, in listing order ("." and ".." excepted).
  static std::vector<std::string> findDevicesWithPrefix(const std::string& directory,
                                                        const std::string& prefix);

 private:
  // What a read of the port gave.
  enum class Pumped { Bytes, Nothing, Lost };
  // How a request, or the resynchronisation before it, ended.
  enum class Outcome { Answered, SendFailed, TimedOut, OutOfStep, Down };
  // The frame a request takes as its answer: with `length` below 0 the first
  // that carries `code` or 0; otherwise only an intact frame that carries
  // `code` and `length` payload bytes (the answer to a resynchronisation).
  struct Match {
    uint8_t code;
    int length;
    bool operator()(const std::vector<uint8_t>& frame) const;
  };
  // How a wait on the port ended.
  enum class Waited { Readable, HungUp, TimedOut, Woken, Lost };

  void receiveLoop();
  // Waits until the port is readable or hung up, the wake-up pipe is
  // written or `timeoutMs` (-1: no limit) has passed.
  Waited waitForPort(int timeoutMs);
  // Reads what the port holds into the frame reader; prints why when the
  // line is lost. `seen` is what the wait before it reported (TimedOut when
  // there was none): after Readable no bytes mean end of file, after HungUp
  // nothing left to read means the line is gone.
  Pumped pump(Waited seen);
  // Cuts every complete frame out of the reader. The first one `match`
  // takes goes to *answer while both are set and *answer is still empty;
  // every other one is dropped and reported. Dropped frames and skipped bytes
  // put the link out of step; taking a resynchronisation answer puts it back
  // in step.
  void cutFrames(const Match* match, std::vector<uint8_t>* answer);
  // Reads the port until `match` takes a frame into *answer, the deadline
  // passes (TimedOut) or the link goes down.
  Outcome awaitFrame(const Match& match, std::chrono::steady_clock::time_point deadline,
                     std::vector<uint8_t>* answer);
  // Whether `command` may be written only after a resynchronisation.
  bool needsResync(uint8_t command) const;
  // Asks for c_resyncCommand and drops every frame before its answer:
  // Answered once in step, OutOfStep when that answer does not come.
  Outcome resync();
  void dropFrame(const std::vector<uint8_t>& frame);
  // Marks the link lost; true for the call that did so, which first writes
  // `reason` (when not empty) as one line to standard error.
  bool markLost(const std::string& reason = std::string());

  const qe_LinkTimeouts m_limits;
  std::atomic<bool> m_stopReceiving{false};
  int m_portFd = -1;
  int m_wakeRead = -1;
  int m_wakeWrite = -1;
  std::thread m_receiver;

  // One request in flight.
  std::mutex m_requestMutex;
  // Guards the fields below, shared with the receive thread.
  mutable std::mutex m_stateMutex;
  std::condition_variable m_stateChanged;
  bool m_lost = false;
  bool m_closed = true;
  // The port's reader: a request owns it while inFlight, the receive thread
  // while receiverReading; they never hold it together.
  bool m_inFlight = false;
  bool m_receiverReading = false;
  std::chrono::steady_clock::time_point m_lastRequestEnd;

  // Used only by the port's current reader (see above); handed over under
  // stateMutex.
  qe_FrameReader m_reader;
  std::vector<uint8_t> m_cut;
  std::chrono::steady_clock::time_point m_lastByte;
  // Kept by the requests (under requestMutex): the last one got no answer,
  // so the next one first lets the line go quiet.
  bool m_needQuiet = false;
  std::chrono::steady_clock::time_point m_failedAt;
  // The code of the last answer taken, -1 when there was none.
  int m_lastAnswerCode = -1;
  // The count the last resynchronisation asked for.
  uint32_t m_resyncCount = 0;
  // Set by whichever thread reads the port when it meets a frame or byte no
  // request waits for; cleared by a resynchronisation.
  std::atomic<bool> m_outOfStep{true};

  std::atomic<size_t> m_droppedFrames{0};
  std::atomic<size_t> m_discardedCount{0};
};

}  // namespace crypto
}  // namespace dev
