#include "crypto/qe_crypto_card/qe_crypto_card_connector.h"

#include <dirent.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include "crypto/qe_crypto_card/qe_crypto_card.h"

namespace dev {
namespace crypto {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, rounded up; 0 once past.
int msUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool speedOf(unsigned long baud, speed_t* speed) {
  switch (baud) {
    case 9600:
      *speed = B9600;
      return true;
    case 19200:
      *speed = B19200;
      return true;
    case 38400:
      *speed = B38400;
      return true;
    case 57600:
      *speed = B57600;
      return true;
    case 115200:
      *speed = B115200;
      return true;
    case 230400:
      *speed = B230400;
      return true;
    default:
      return false;
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether the checksum of a frame the reader cut out adds up.
bool checksumHolds(const std::vector<uint8_t>& frame) {
  const size_t payload = frame.size() - c_frameOverhead;
  const uint16_t checksum = static_cast<uint16_t>(frame[7 + payload] | (frame[8 + payload] << 8));
  return frameChecksum(frame[3], frame[4], static_cast<uint16_t>(payload),
                       frame.data() + c_frameHeaderSize) == checksum;
}

}  // namespace

uint16_t frameChecksum(uint8_t command, uint8_t reserved2, uint16_t length,
                       const uint8_t* payload) {
  uint32_t sum = static_cast<uint32_t>(command) + reserved2 + length;
  for (size_t i = 0; i < length; ++i) sum += payload[i];
  return static_cast<uint16_t>(0x10000u - (sum & 0xffffu));
}

std::vector<uint8_t> encodeFrame(uint8_t command, const uint8_t* payload, size_t length) {
  if (length > c_maxFramePayload) {
    throw std::length_error("encodeFrame: payload of " + std::to_string(length) +
                            " bytes exceeds 65535");
  }
  const uint16_t l = static_cast<uint16_t>(length);
  const uint16_t checksum = frameChecksum(command, 1, l, payload);
  std::vector<uint8_t> frame(c_frameOverhead + length);
  frame[0] = c_frameStart1;
  frame[1] = c_frameStart2;
  frame[2] = 1;
  frame[3] = command;
  frame[4] = 1;
  frame[5] = static_cast<uint8_t>(l & 0xff);
  frame[6] = static_cast<uint8_t>(l >> 8);
  if (length > 0) std::memcpy(frame.data() + c_frameHeaderSize, payload, length);
  frame[7 + length] = static_cast<uint8_t>(checksum & 0xff);
  frame[8 + length] = static_cast<uint8_t>(checksum >> 8);
  frame[9 + length] = c_frameEnd1;
  frame[10 + length] = c_frameEnd2;
  return frame;
}

qe_SerialFrame::qe_SerialFrame(const unsigned char* data, size_t size) {
  if (data == nullptr || size < c_frameOverhead) return;
  if (data[0] != c_frameStart1 || data[1] != c_frameStart2) return;
  if (data[size - 2] != c_frameEnd1 || data[size - 1] != c_frameEnd2) return;
  const uint16_t l = static_cast<uint16_t>(data[5] | (data[6] << 8));
  if (c_frameOverhead + l > size) return;
  reserved1 = data[2];
  command = data[3];
  reserved2 = data[4];
  length = l;
  payload.reset(new uint8_t[l]);
  if (l > 0) std::memcpy(payload.get(), data + c_frameHeaderSize, l);
  checksum = static_cast<uint16_t>(data[7 + l] | (data[8 + l] << 8));
  if (frameChecksum(command, reserved2, length, payload.get()) != checksum) command = 0;
}

qe_FrameReader::qe_FrameReader(size_t capacity) : m_ring(capacity) {}

size_t qe_FrameReader::write(const uint8_t* data, size_t length) {
  size_t taken = 0;
  while (taken < length) {
    auto span = m_ring.writeSpan();
    if (span.second == 0) break;
    const size_t n = std::min(span.second, length - taken);
    std::memcpy(span.first, data + taken, n);
    m_ring.commitWrite(n);
    taken += n;
  }
  return taken;
}

void qe_FrameReader::dropOne() {
  m_ring.read(1);
  ++m_dropped;
}

void qe_FrameReader::clear() {
  m_ring.clear();
  m_need = 0;
}

bool qe_FrameReader::next(std::vector<uint8_t>& frame) {
  m_need = 0;
  for (;;) {
    const size_t held = m_ring.size();
    if (held == 0) return false;
    if (m_ring.front() != c_frameStart1) {
      dropOne();
      continue;
    }
    if (held < 2) return false;
    const auto head = m_ring.get(std::min(held, c_frameHeaderSize));
    if (head[1] != c_frameStart2) {
      dropOne();
      continue;
    }
    if (held < c_frameHeaderSize) return false;
    const size_t size = c_frameOverhead + (head[5] | (head[6] << 8));
    if (size > m_ring.capacity()) {
      // Could never be held whole: not a frame start.
      dropOne();
      continue;
    }
    if (held < size) {
      m_need = size;
      return false;
    }
    const auto whole = m_ring.get(size);
    if (whole[size - 2] != c_frameEnd1 || whole[size - 1] != c_frameEnd2) {
      dropOne();
      continue;
    }
    m_ring.read(size);
    frame.assign(whole.get(), whole.get() + size);
    return true;
  }
}

qe_crypto_card_connector::qe_crypto_card_connector(qe_LinkTimeouts timeouts) : m_limits(timeouts) {}

qe_crypto_card_connector::qe_crypto_card_connector(const std::string& directory,
                                                   const std::string& prefix,
                                                   qe_LinkTimeouts timeouts)
    : m_limits(timeouts) {
  const std::vector<std::string> devices = findDevicesWithPrefix(directory, prefix);
  if (devices.empty()) {
    LOG(FATAL) << "No matching devices found under " << directory << " with prefix " << prefix;
  }
  openDevice(devices.front());
}

qe_crypto_card_connector::~qe_crypto_card_connector() { shutdown(); }

void qe_crypto_card_connector::openDevice(const std::string& path) {
  std::lock_guard<std::mutex> one(m_requestMutex);
  if (m_portFd >= 0) return;
  LOG(INFO) << "Try to open: " << path;
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::perror("QE Crypto Card Serial Port Setup Failed");
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::cerr << "QE Crypto Card Serial Port Setup Failed: " << path
              << " is in use by another connector" << std::endl;
    closeFd(fd);
    return;
  }
  if (uart_for_mac_init(fd, c_cardBaudRate) != 0) {
    closeFd(fd);
    return;
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    std::perror("QE Crypto Card Serial Port Setup Failed");
    closeFd(fd);
    return;
  }
  for (int end : pipeFds) ::fcntl(end, F_SETFD, FD_CLOEXEC);
  ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
  m_wakeRead = pipeFds[0];
  m_wakeWrite = pipeFds[1];
  m_portFd = fd;
  m_stopReceiving = false;
  m_reader.clear();
  m_needQuiet = false;
  // Whatever the card still has to say to an earlier user of the port goes
  // before the first request.
  m_outOfStep = true;
  m_lastAnswerCode = -1;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_closed = false;
    m_lost = false;
    m_inFlight = false;
    m_receiverReading = false;
    m_lastRequestEnd = Clock::time_point();
  }
  try {
    m_receiver = std::thread(&qe_crypto_card_connector::receiveLoop, this);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      m_closed = true;
    }
    closeFd(m_portFd);
    closeFd(m_wakeRead);
    closeFd(m_wakeWrite);
    throw;
  }
}

bool qe_crypto_card_connector::isOpen() const {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return !m_closed && !m_lost;
}

void qe_crypto_card_connector::shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_stopReceiving = true;
  }
  m_stateChanged.notify_all();
  if (m_wakeWrite >= 0) {
    const char byte = 1;
    // The pipe stays readable from now on, which ends every wait on the
    // port: the receive thread's, a request's and a send's.
    (void)!::write(m_wakeWrite, &byte, 1);
  }
  if (m_receiver.joinable()) m_receiver.join();
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_closed = true;
  }
  m_stateChanged.notify_all();
  std::lock_guard<std::mutex> one(m_requestMutex);
  closeFd(m_portFd);
  closeFd(m_wakeRead);
  closeFd(m_wakeWrite);
}

bool qe_crypto_card_connector::send(const unsigned char* data, size_t length) {
  if (m_portFd < 0) return false;
  const auto deadline = Clock::now() + m_limits.send;
  size_t written = 0;
  while (written < length) {
    const ssize_t n = ::write(m_portFd, data + written, length - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      std::perror("write failed");
      return false;
    }
    if (m_stopReceiving) break;
    const int wait = msUntil(deadline);
    if (wait == 0) break;
    pollfd fds[2] = {{m_portFd, POLLOUT, 0}, {m_wakeRead, POLLIN, 0}};
    if (::poll(fds, m_wakeRead >= 0 ? 2 : 1, wait) < 0 && errno != EINTR) break;
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
  }
  if (written < length) {
    LOG(ERROR) << "Warning: Not all bytes written to serial port. Expected " << length
               << " but wrote " << written << " bytes.";
    return false;
  }
  return true;
}

qe_crypto_card_connector::Waited qe_crypto_card_connector::waitForPort(int timeoutMs) {
  for (;;) {
    pollfd fds[2] = {{m_portFd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!m_stopReceiving) std::perror("select error");
      return m_stopReceiving ? Waited::Woken : Waited::Lost;
    }
    if (fds[1].revents != 0 || m_stopReceiving) return Waited::Woken;
    if (ready == 0) return Waited::TimedOut;
    // A hung-up port may still hold bytes; pump reads them before it
    // reports the end.
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Waited::HungUp;
    if ((fds[0].revents & POLLIN) != 0) return Waited::Readable;
  }
}

qe_crypto_card_connector::Pumped qe_crypto_card_connector::pump(Waited seen) {
  auto span = m_reader.writeSpan();
  if (span.second == 0) {
    // Unreachable: the reader never keeps more than one incomplete frame
    // that fits the ring.
    m_reader.clear();
    span = m_reader.writeSpan();
  }
  for (;;) {
    const ssize_t n = ::read(m_portFd, span.first, span.second);
    if (n > 0) {
      m_reader.commit(static_cast<size_t>(n));
      m_lastByte = Clock::now();
      return Pumped::Bytes;
    }
    const int error = n < 0 ? errno : 0;
    if (error == EINTR) continue;
    // With VMIN and VTIME 0 a read of an empty port gives 0 bytes, so 0 means
    // end of file only after poll has reported something to read.
    const bool empty = error == EAGAIN || error == EWOULDBLOCK;
    if (n == 0 && seen == Waited::TimedOut) return Pumped::Nothing;
    if (empty && seen != Waited::HungUp) return Pumped::Nothing;
    const bool hungUp = (seen == Waited::HungUp && (n == 0 || empty)) || error == EIO;
    if (hungUp) {
      markLost("Crypto card link lost: the serial port hung up");
    } else if (n == 0) {
      markLost("Crypto card link lost: end of file on the serial port");
    } else {
      // As perror would write it.
      markLost(std::string("Error reading from serial port: ") + std::strerror(error));
    }
    return Pumped::Lost;
  }
}

bool qe_crypto_card_connector::Match::operator()(const std::vector<uint8_t>& frame) const {
  const uint8_t got = frame[3];
  if (length < 0) return got == code || got == 0;
  // A resynchronisation answer: its own code, the count it asked for, and a
  // checksum that adds up, or it is not taken.
  return got == code && frame.size() - c_frameOverhead == static_cast<size_t>(length) &&
         checksumHolds(frame);
}

void qe_crypto_card_connector::cutFrames(const Match* match, std::vector<uint8_t>* answer) {
  for (;;) {
    const size_t before = m_reader.discarded();
    const bool cut = m_reader.next(m_cut);
    const size_t skipped = m_reader.discarded() - before;
    if (skipped > 0) {
      // Bytes that belong to no frame: the line may have lost one.
      m_discardedCount += skipped;
      m_outOfStep = true;
    }
    if (!cut) break;
    if (match != nullptr && answer != nullptr && answer->empty() && (*match)(m_cut)) {
      answer->swap(m_cut);
      // Everything before the answer to a resynchronisation has been dropped;
      // only what comes after it can put the line out of step again.
      if (match->length >= 0) m_outOfStep = false;
    } else {
      dropFrame(m_cut);
    }
  }
  if (m_reader.needed() > 0) {
    std::cout << "Received " + std::to_string(m_reader.held()) + "/" +
                     std::to_string(m_reader.needed()) + " bytes data\n"
              << std::flush;
  }
}

void qe_crypto_card_connector::dropFrame(const std::vector<uint8_t>& frame) {
  ++m_droppedFrames;
  // A frame no request waits for: a late answer, an answer written twice, or
  // one to a request the card saw but this link did not send.
  m_outOfStep = true;
  // Reported by code and size only: an answer can hold a login handle or
  // key material.
  std::cerr << "Dropped an answer no request waits for: command " +
                   std::to_string(static_cast<int>(frame[3])) + ", " +
                   std::to_string(frame.size()) + " bytes\n"
            << std::flush;
}

bool qe_crypto_card_connector::markLost(const std::string& reason) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    first = !m_lost;
    // Written before the loss is visible, so that a request that finds the
    // link down reports that after the reason; one write, so that lines of
    // other threads do not cut into it.
    if (first && !reason.empty()) std::cerr << reason + "\n" << std::flush;
    m_lost = true;
  }
  m_stateChanged.notify_all();
  return first;
}

qe_crypto_card_connector::Outcome qe_crypto_card_connector::awaitFrame(
    const Match& match, Clock::time_point deadline, std::vector<uint8_t>* answer) {
  for (;;) {
    const Waited w = waitForPort(msUntil(deadline));
    if (w == Waited::Woken) return Outcome::Down;
    if (w == Waited::Lost) {
      markLost();
      return Outcome::Down;
    }
    if (w == Waited::TimedOut) return Outcome::TimedOut;
    const Pumped p = pump(w);
    if (p == Pumped::Lost) return Outcome::Down;
    if (p == Pumped::Nothing) continue;
    cutFrames(&match, answer);
    if (!answer->empty()) return Outcome::Answered;
  }
}

bool qe_crypto_card_connector::needsResync(uint8_t command) const {
  // A copy of the last answer still on its way would be taken for the
  // answer to a request that accepts its code.
  return m_outOfStep || m_lastAnswerCode < 0 || m_lastAnswerCode == command ||
         m_lastAnswerCode == 0;
}

qe_crypto_card_connector::Outcome qe_crypto_card_connector::resync() {
  static const uint8_t c_code = commandMap.at(c_resyncCommand);
  // A count other than the last one, so that an answer to an earlier
  // resynchronisation is not taken for this one's.
  m_resyncCount = m_resyncCount % c_resyncCounts + 1;
  const uint8_t count[4] = {static_cast<uint8_t>(m_resyncCount), 0, 0, 0};
  const std::vector<uint8_t> frame = encodeFrame(c_code, count, sizeof(count));
  const auto deadline = Clock::now() + m_limits.answer;
  if (!send(frame.data(), frame.size())) return Outcome::SendFailed;
  std::vector<uint8_t> answer;
  const Outcome outcome =
      awaitFrame(Match{c_code, static_cast<int>(m_resyncCount)}, deadline, &answer);
  return outcome == Outcome::TimedOut ? Outcome::OutOfStep : outcome;
}

std::vector<uint8_t> qe_crypto_card_connector::exchange(const std::vector<uint8_t>& frame,
                                                        uint8_t command) {
  std::lock_guard<std::mutex> one(m_requestMutex);
  {
    // Take the port's reader over from the receive thread.
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_stateChanged.wait(lock, [this] { return !m_receiverReading || m_closed || m_lost; });
    if (m_closed || m_lost || m_portFd < 0) {
      lock.unlock();
      std::cerr << "Crypto card link is down\n" << std::flush;
      return {};
    }
    m_inFlight = true;
  }

  std::vector<uint8_t> answer;
  const auto run = [&]() -> Outcome {
    if (m_needQuiet) {
      // The last request got no answer: let a late answer arrive and drop
      // it, with everything else on the line, before this one is written.
      m_reader.clear();
      const auto limit = Clock::now() + m_limits.answer;
      for (;;) {
        const auto now = Clock::now();
        const auto quietUntil = std::max(m_lastByte, m_failedAt) + m_limits.quiet;
        if (now >= quietUntil || now >= limit) break;
        const Waited w = waitForPort(msUntil(std::min(quietUntil, limit)));
        if (w == Waited::Woken) return Outcome::Down;
        if (w == Waited::Lost) {
          markLost();
          return Outcome::Down;
        }
        if (w == Waited::Readable || w == Waited::HungUp) {
          if (pump(w) == Pumped::Lost) return Outcome::Down;
          cutFrames(nullptr, nullptr);
        }
      }
      m_reader.clear();
      m_needQuiet = false;
    }
    // Whatever arrived since the last request is no answer to this one.
    for (;;) {
      const Pumped p = pump(Waited::TimedOut);
      if (p == Pumped::Lost) return Outcome::Down;
      cutFrames(nullptr, nullptr);
      if (p == Pumped::Nothing) break;
    }
    // An answer may still be on its way (too late, or a second copy of one)
    // that this request would take for its own: first find the line's step
    // again.
    if (needsResync(command)) {
      const Outcome synced = resync();
      if (synced != Outcome::Answered) return synced;
    }

    const auto deadline = Clock::now() + m_limits.answer;
    if (!send(frame.data(), frame.size())) return Outcome::SendFailed;
    return awaitFrame(Match{command, -1}, deadline, &answer);
  };
  const Outcome outcome = run();
  m_lastAnswerCode = -1;
  if (outcome == Outcome::Answered) {
    const bool intact = checksumHolds(answer);
    // Bytes behind the answer, or an answer whose code cannot be trusted,
    // leave the line's step in doubt.
    if (m_reader.held() > 0 || !intact) m_outOfStep = true;
    if (intact) m_lastAnswerCode = answer[3];
  } else if (outcome != Outcome::Down) {
    m_outOfStep = true;
    m_needQuiet = true;
    m_failedAt = Clock::now();
  }
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_inFlight = false;
    m_lastRequestEnd = Clock::now();
  }
  switch (outcome) {
    case Outcome::Answered:
      return answer;
    case Outcome::SendFailed:
      std::cerr << "Failed to send request\n" << std::flush;
      break;
    case Outcome::TimedOut:
      std::cerr << "No answer from the crypto card to command " +
                       std::to_string(static_cast<int>(command)) + " within " +
                       std::to_string(m_limits.answer.count()) + " ms\n"
                << std::flush;
      break;
    case Outcome::OutOfStep:
      std::cerr << "Crypto card link out of step: no answer to resynchronisation within " +
                       std::to_string(m_limits.answer.count()) + " ms\n"
                << std::flush;
      break;
    case Outcome::Down:
      std::cerr << "Crypto card link is down\n" << std::flush;
      break;
  }
  return {};
}

void qe_crypto_card_connector::receiveLoop() {
  std::cout << "Start Receive Data\n" << std::flush;
  for (;;) {
    {
      // While requests run they read the port themselves.
      std::unique_lock<std::mutex> lock(m_stateMutex);
      for (;;) {
        if (m_stopReceiving || m_closed || m_lost) return;
        const auto resume = m_lastRequestEnd + c_receiverIdle;
        if (!m_inFlight && Clock::now() >= resume) break;
        m_stateChanged.wait_until(lock, m_inFlight ? Clock::now() + c_receiverIdle : resume);
      }
    }
    const Waited w = waitForPort(-1);
    if (w == Waited::Woken) return;
    if (w == Waited::Lost) {
      // poll itself failed: not a port that can be watched.
      std::unique_lock<std::mutex> lock(m_stateMutex);
      if (m_inFlight) continue;
      lock.unlock();
      markLost();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      // A request has started and reads the answer itself.
      if (m_inFlight || m_stopReceiving) continue;
      m_receiverReading = true;
    }
    // A request that ran between the poll and the claim may have read what
    // the poll saw (and an empty port reads as 0 bytes, like an end of
    // file): look again, now that no request can read.
    const Waited now = waitForPort(0);
    Pumped p = Pumped::Nothing;
    if (now == Waited::Readable || now == Waited::HungUp) {
      p = pump(now);
      if (p == Pumped::Bytes) cutFrames(nullptr, nullptr);
    }
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      m_receiverReading = false;
    }
    m_stateChanged.notify_all();
    if (p == Pumped::Lost || now == Waited::Woken) return;
    if (now == Waited::Lost) {
      markLost();
      return;
    }
  }
}

int qe_crypto_card_connector::uart_for_mac_init(int fd, unsigned long baud) {
  termios tty;
  if (::tcgetattr(fd, &tty) != 0) {
    std::perror("tcgetattr");
    return -1;
  }
  ::cfmakeraw(&tty);
  speed_t speed;
  if (!speedOf(baud, &speed)) {
    errno = EINVAL;
    std::perror("cfsetispeed/cfsetospeed");
    return -1;
  }
  if (::cfsetispeed(&tty, speed) != 0 || ::cfsetospeed(&tty, speed) != 0) {
    std::perror("cfsetispeed/cfsetospeed");
    return -1;
  }
  tty.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CREAD | CSIZE);
  tty.c_cflag |= CLOCAL | CREAD | CS8;
  // The receive thread reads only what poll reports as there, so a read
  // returns at once with what has arrived; a short answer never waits for
  // a byte count or a silence.
  tty.c_cc[VMIN] = 0;
  tty.c_cc[VTIME] = 0;
  ::tcflush(fd, TCIFLUSH);
  if (::tcsetattr(fd, TCSANOW, &tty) != 0) {
    std::perror("tcsetattr");
    return -1;
  }
#ifdef __linux__
  // A USB serial adapter that holds received bytes back to fill a packet (an
  // FTDI chip waits up to 16 ms by default) hands them on at once in
  // low-latency mode. Ports without the setting (pseudo-terminals, most
  // other drivers) refuse or ignore it, which is fine.
  serial_struct serial;
  if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    (void)::ioctl(fd, TIOCSSERIAL, &serial);
  }
#endif
  return 0;
}

std::vector<std::string> qe_crypto_card_connector::findDevicesWithPrefix(
    const std::string& directory, const std::string& prefix) {
  std::vector<std::string> paths;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    std::perror(("Failed to open " + directory).c_str());
    return paths;
  }
  const std::string base =
      (!directory.empty() && directory.back() == '/') ? directory : directory + "/";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.compare(0, prefix.size(), prefix) == 0) paths.push_back(base + name);
  }
  ::closedir(dir);
  return paths;
}

}  // namespace crypto
}  // namespace dev
