/*
 * Plays a crypto card behind a pseudo-terminal, so a client can open a link in the file system as
 * if it were a serial device. A worker thread cuts request frames out of the byte stream, has
 * OpenSSL do the work and writes the reply, slowed to line speed or spoilt by one requested fault
 * if asked. Clients log in first and put the returned handle in front of later requests, except
 * for random bytes. m_mutex guards keys, handles, hash contexts, counters and the pending fault;
 * m_writeMutex guards the master descriptor; a pipe wakes the worker for a stop or hang-up.
 */
#include "tools/card_emulator/CardEmulator.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace cardemu {

namespace {

using Clock = std::chrono::steady_clock;

// Command codes, as the card numbers them.
enum Code : uint8_t {
  c_login = 1,
  c_logout = 2,
  c_deviceInfo = 4,
  c_random = 5,
  c_genKeyPair = 6,
  c_storeKey = 7,
  c_destroyKey = 8,
  c_sign = 9,
  c_verify = 10,
  c_hashInit = 16,
  c_hashUpdate = 17,
  c_hashFinal = 18,
};

// Length of the random handle that login returns and most other requests must begin with.
constexpr size_t c_handleSize = 8;
// Size of the block that stands for a hash context on the line: id, algorithm, then zeros.
constexpr size_t c_contextSize = 84;
// A pair of 32-byte numbers, such as a public point or a signature, with the first at offset 4 and
// the second at offset 80.
constexpr size_t c_pointBlock = 148;
// Holds the private scalar at offset 4.
constexpr size_t c_privateBlock = 74;
// The most random bytes one request may ask for.
constexpr uint32_t c_maxRandom = 256;
// One byte on the line at 115200 baud with a start and a stop bit.
constexpr std::chrono::nanoseconds c_byteTime{86806};
// Paced answers leave in pieces of this many bytes, about 2.8 ms each, instead of in one burst.
constexpr size_t c_pacedChunk = 32;
// SM2 mixes this identifier into the signed digest, so signer and verifier must use the same one.
const char c_defaultId[] = "1234567812345678";
// PKCS#8 PrivateKeyInfo of an SM2 key up to the 32 bytes of the scalar.
const uint8_t c_pkcs8Sm2Prefix[] = {0x30, 0x41, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07,
                                    0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08,
                                    0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x82, 0x2d, 0x04,
                                    0x27, 0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
// The SM2 group order n.
const uint8_t c_order[32] = {0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0x72, 0x03, 0xdf, 0x6b, 0x21, 0xc6,
                             0x05, 0x2b, 0x53, 0xbb, 0xf4, 0x09, 0x39, 0xd5, 0x41, 0x23};

uint32_t le32(const uint8_t* p) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  // Low byte first: 258 is appended as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Frames as the card writes them.
void setChecksum(std::vector<uint8_t>& f) {
  // Reads the length from the frame itself, so bytes 3 to 6 and the payload must be in place
  // before the call.
  const size_t n = f[5] | (f[6] << 8);
  unsigned sum = f[3] + f[4] + static_cast<unsigned>(n);
  for (size_t i = 0; i < n; ++i) sum += f[7 + i];
  // The two's complement makes sum and check add up to zero in 16 bits. An answer with code 2,
  // byte 4 equal to 1 and four zero bytes of payload sums to 7, so the check is 0xfff9, stored as
  // f9 ff.
  const unsigned check = (0u - sum) & 0xffffu;
  f[7 + n] = static_cast<uint8_t>(check);
  f[8 + n] = static_cast<uint8_t>(check >> 8);
}

std::vector<uint8_t> makeFrame(uint8_t code, const std::vector<uint8_t>& payload) {
  const size_t n = payload.size();
  // Seven bytes stand before the payload, and two of checksum and two end marks after it. The
  // length field has 16 bits, so a payload may have at most 65535 bytes.
  std::vector<uint8_t> f(n + 11);
  f[0] = 0x55;
  f[1] = 0xaa;
  f[2] = 0x01;
  f[3] = code;
  f[4] = 0x01;
  f[5] = static_cast<uint8_t>(n);
  f[6] = static_cast<uint8_t>(n >> 8);
  if (n > 0) std::memcpy(&f[7], payload.data(), n);
  f[9 + n] = 0xaa;
  f[10 + n] = 0x55;
  setChecksum(f);
  return f;
}

// Takes the first well-formed request out of `inbox`, skipping noise byte by
// byte; false when none is complete yet.
bool takeRequest(std::vector<uint8_t>& inbox, std::vector<uint8_t>& frame) {
  // Counts the bytes done with, noise and frame alike, so that one erase at the end removes them
  // all.
  size_t skip = 0;
  bool found = false;
  for (;;) {
    const size_t left = inbox.size() - skip;
    // A lone last byte stays, as it may be the first half of a start mark.
    if (left < 2) break;
    const uint8_t* p = inbox.data() + skip;
    if (p[0] != 0x55 || p[1] != 0xaa) {
      ++skip;
      continue;
    }
    if (left < 7) break;
    const size_t n = p[5] | (p[6] << 8);
    // The rest hasn't arrived yet; the start is kept for the next call.
    if (left < n + 11) break;
    unsigned sum = p[3] + p[4] + static_cast<unsigned>(n);
    for (size_t i = 0; i < n; ++i) sum += p[7 + i];
    // Adding the stored check itself must bring the low 16 bits to zero. Byte 2 is neither summed
    // nor checked.
    sum += p[7 + n] | (p[8 + n] << 8);
    if ((sum & 0xffff) != 0 || p[9 + n] != 0xaa || p[10 + n] != 0x55) {
      // Only one byte is given up, not the claimed length, because a good frame may begin inside
      // the damaged one.
      ++skip;
      continue;
    }
    frame.assign(p, p + n + 11);
    skip += n + 11;
    found = true;
    break;
  }
  inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(skip));
  return found;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Accepts 1 to n - 1. Both numbers are big-endian and of equal length, so memcmp orders them by
// value.
bool scalarInRange(const uint8_t d[32]) {
  static const uint8_t zero[32] = {};
  return std::memcmp(d, zero, 32) != 0 && std::memcmp(d, c_order, 32) < 0;
}

PKeyPtr keyFromScalar(const uint8_t d[32]) {
  if (!scalarInRange(d)) return nullptr;
  std::vector<uint8_t> der(c_pkcs8Sm2Prefix, c_pkcs8Sm2Prefix + sizeof(c_pkcs8Sm2Prefix));
  der.insert(der.end(), d, d + 32);
  // d2i moves the pointer it is given, hence a copy instead of the vector's own.
  const unsigned char* p = der.data();
  return PKeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

bool publicPoint(EVP_PKEY* key, uint8_t xy[64]) {
  // An uncompressed point is one format byte and then x and y of 32 bytes each; other lengths are
  // refused, and the format byte is left out of xy.
  unsigned char point[65];
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                      &length) != 1 ||
      length != 65) {
    return false;
  }
  std::memcpy(xy, point + 1, 64);
  return true;
}

bool privateScalar(EVP_PKEY* key, uint8_t d[32]) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1) return false;
  // Padding keeps leading zeros, so a small scalar still fills all 32 bytes.
  const bool ok = BN_bn2binpad(bn, d, 32) == 32;
  BN_clear_free(bn);
  return ok;
}

// An SM2 signer or verifier with the default identifier.
struct Sm2Context {
  explicit Sm2Context(EVP_PKEY* key) : md(EVP_MD_CTX_new()), pctx(EVP_PKEY_CTX_new(key, nullptr)) {
    // The identifier has to be set before the digest is initialised, since it is hashed ahead of
    // the message.
    ok = md != nullptr && pctx != nullptr &&
         EVP_PKEY_CTX_set1_id(pctx, c_defaultId, sizeof(c_defaultId) - 1) == 1;
    if (ok) EVP_MD_CTX_set_pkey_ctx(md, pctx);
  }
  // A key context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, so both are freed
  // here, the digest context that refers to it first.
  ~Sm2Context() {
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
  }
  EVP_MD_CTX* md;
  EVP_PKEY_CTX* pctx;
  bool ok;
};

bool sm2Sign(EVP_PKEY* key, const uint8_t* data, size_t n, uint8_t r[32], uint8_t s[32]) {
  Sm2Context c(key);
  // The largest encoding of two 32-byte numbers takes 72 bytes: 2 for the sequence and 35 for each
  // number with its header and sign byte.
  unsigned char der[80];
  size_t derLength = sizeof(der);
  if (!c.ok || EVP_DigestSignInit(c.md, nullptr, EVP_sm3(), nullptr, key) != 1 ||
      EVP_DigestSign(c.md, der, &derLength, data, n) != 1) {
    return false;
  }
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
  if (sig == nullptr) return false;
  // The numbers still belong to sig, so they are copied out before it is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), r, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), s, 32);
  ECDSA_SIG_free(sig);
  return true;
}

bool sm2Verify(EVP_PKEY* key, const uint8_t* data, size_t n, const uint8_t r[32],
               const uint8_t s[32]) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature takes ownership of both numbers, and freeing it frees them.
  ECDSA_SIG_set0(sig, BN_bin2bn(r, 32, nullptr), BN_bin2bn(s, 32, nullptr));
  // A null pointer makes i2d allocate the buffer, which must then go back through OPENSSL_free.
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLength <= 0) return false;
  Sm2Context c(key);
  // A failed setup counts as a bad signature; only a result of exactly 1 is good.
  const bool good = c.ok && EVP_DigestVerifyInit(c.md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                    EVP_DigestVerify(c.md, der, static_cast<size_t>(derLength), data, n) == 1;
  OPENSSL_free(der);
  return good;
}

// The card sends numbers low byte first while OpenSSL works high byte first. The block must have
// 32 bytes from offset on.
void reversedInto(std::vector<uint8_t>& block, size_t offset, const uint8_t* number) {
  std::reverse_copy(number, number + 32, block.begin() + static_cast<std::ptrdiff_t>(offset));
}

void reversedFrom(const uint8_t* block, uint8_t* number) {
  std::reverse_copy(block, block + 32, number);
}

}  // namespace

// An occupied key slot; a null pointer in m_slots marks a free one. The public point is kept
// beside the key, x then y, high byte first.
struct CardEmulator::Slot {
  PKeyPtr key;
  uint8_t xy[64];
};

// Owns its digest context, so erasing the map entry releases it.
struct CardEmulator::HashContext {
  ~HashContext() { EVP_MD_CTX_free(md); }
  EVP_MD_CTX* md = nullptr;
  uint32_t algorithm = 0;
};

// m_paced is read from m_options, not from the moved-from argument, so m_options must be declared
// before it.
CardEmulator::CardEmulator(Options opts) : m_options(std::move(opts)), m_paced(m_options.paced) {
  m_slots.resize(m_options.slots);
  // O_NOCTTY keeps the terminal from becoming the process's controlling one. The slave can be
  // opened only after the grant and unlock.
  m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
    if (m_master >= 0) ::close(m_master);
    throw std::runtime_error("card emulator: no pseudo-terminal");
  }
  ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
#ifdef __APPLE__
  slaveName = ::ptsname(master);
#else
  char name[128];
  if (::ptsname_r(m_master, name, sizeof(name)) != 0) {
    ::close(m_master);
    throw std::runtime_error("card emulator: no slave name");
  }
  m_slaveName = name;
#endif
  // The emulator holds the slave open itself: on Linux the master's reads fail once the last slave
  // descriptor is closed, which would end the worker between two clients.
  m_slave = ::open(m_slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Raw mode on both ends stops the terminal from echoing or translating bytes of the binary
  // frames.
  termios tty;
  if (m_slave < 0 || ::tcgetattr(m_slave, &tty) != 0) {
    ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
    throw std::runtime_error("card emulator: cannot open " + m_slaveName);
  }
  ::cfmakeraw(&tty);
  ::tcsetattr(m_slave, TCSANOW, &tty);
  ::tcgetattr(m_master, &tty);
  ::cfmakeraw(&tty);
  ::tcsetattr(m_master, TCSANOW, &tty);

  m_linkPath = m_options.directory + "/" + m_options.prefix + "0";
  int fds[2];
  // A file already present under the link's name makes this fail.
  if (::symlink(m_slaveName.c_str(), m_linkPath.c_str()) != 0 || ::pipe(fds) != 0) {
    ::close(m_master);
    ::close(m_slave);
    throw std::runtime_error("card emulator: cannot link " + m_linkPath + ": " +
                             std::strerror(errno));
  }
  m_wakeRead = fds[0];
  m_wakeWrite = fds[1];
  // Started last, because the worker uses the descriptors set up above.
  m_worker = std::thread(&CardEmulator::run, this);
}

CardEmulator::~CardEmulator() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set before both wake-ups: the notification ends a pause and the pipe byte ends a poll, and
    // each then looks at this flag.
    m_stopping = true;
  }
  m_changed.notify_all();
  const char byte = 1;
  (void)!::write(m_wakeWrite, &byte, 1);
  // The worker must be gone before the descriptors it uses are closed.
  m_worker.join();
  {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
  }
  ::close(m_slave);
  ::close(m_wakeRead);
  ::close(m_wakeWrite);
  ::unlink(m_linkPath.c_str());
}

// Takes the scalar high byte first and replaces whatever the slot held. Returns false for a scalar
// out of range or a slot that doesn't exist.
bool CardEmulator::preloadKey(size_t slot, const uint8_t privateKey[32]) {
  PKeyPtr key = keyFromScalar(privateKey);
  auto entry = std::make_unique<Slot>();
  if (key == nullptr || !publicPoint(key.get(), entry->xy)) return false;
  entry->key = std::move(key);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (slot >= m_slots.size()) return false;
  m_slots[slot] = std::move(entry);
  return true;
}

// Gives x and y as 64 bytes, or nothing if the slot is empty or out of range.
std::vector<uint8_t> CardEmulator::slotPublicKey(size_t slot) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (slot >= m_slots.size() || !m_slots[slot]) return {};
  return std::vector<uint8_t>(m_slots[slot]->xy, m_slots[slot]->xy + 64);
}

void CardEmulator::setFault(const FaultSpec& fault) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only one fault can be pending; a second call replaces the first, and the next matching request
  // uses it up.
  m_nextFault = fault;
}

void CardEmulator::setPaced(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_paced = on;
}

void CardEmulator::injectRaw(const std::vector<uint8_t>& bytes) {
  // Goes out at once, without pacing, faults or counting, and may land between two pieces of an
  // answer.
  writeAll(bytes.data(), bytes.size());
}

// Final for this object: the worker sees the closed master and returns, while the recorded
// requests and counters stay readable.
void CardEmulator::hangUp() {
  std::lock_guard<std::mutex> lock(m_writeMutex);
  if (m_master >= 0) ::close(m_master);
  m_master = -1;
  const char byte = 1;
  (void)!::write(m_wakeWrite, &byte, 1);
}

std::vector<std::vector<uint8_t>> CardEmulator::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

size_t CardEmulator::answersWritten() const {
  // A duplicated answer counts twice; one that was silenced or cut off by a stop doesn't count.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_written;
}

// The count is the total since construction, not the number of new requests, so a target already
// reached returns at once.
bool CardEmulator::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_received.size() >= count; });
}

bool CardEmulator::waitForAnswers(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_written >= count; });
}

std::chrono::nanoseconds CardEmulator::cryptoTime() const {
  // Covers successful key, signature and hash commands, without line time or pauses.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_crypto;
}

size_t CardEmulator::overlaps() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_overlapCount;
}

size_t CardEmulator::liveHandles() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_handles.size();
}

// Sleeps for the duration but wakes early when the destructor runs; false tells the caller to give
// up. Other notifications on m_changed don't shorten it.
bool CardEmulator::pause(std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return !m_changed.wait_for(lock, duration, [&] { return m_stopping; });
}

void CardEmulator::writeAll(const uint8_t* data, size_t length) {
  // Held for the whole loop so that hangUp can't close the descriptor between two partial writes.
  // Other errors than an interruption or a full buffer drop the rest silently.
  std::lock_guard<std::mutex> lock(m_writeMutex);
  size_t done = 0;
  while (done < length && m_master >= 0) {
    const ssize_t n = ::write(m_master, data + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

void CardEmulator::run() {
  std::vector<uint8_t> inbox;
  std::vector<uint8_t> frame;
  uint8_t buffer[4096];
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(m_writeMutex);
      // Read afresh on each round, as hangUp may have set it to -1.
      fd = m_master;
    }
    if (fd < 0) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Checked before the pipe, since the stop byte arrives there too.
      if (m_stopping) return;
    }
    if (fds[1].revents != 0) {
      // A hang-up asked from outside; drain the byte and look at master again.
      char byte;
      (void)!::read(m_wakeRead, &byte, 1);
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    inbox.insert(inbox.end(), buffer, buffer + n);
    // One read may bring several requests or part of one; an unfinished tail waits in inbox.
    while (takeRequest(inbox, frame)) {
      FaultSpec fault;
      bool slow;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before it is answered, so waitForRequests also sees requests that get no reply.
        m_received.push_back(frame);
        // Command 0 matches any request. Taking the fault out here limits it to a single answer.
        if (m_nextFault.command == 0 || m_nextFault.command == frame[3]) {
          fault = m_nextFault;
          m_nextFault = FaultSpec();
        }
        slow = m_paced;
      }
      m_changed.notify_all();
      // The request's own time on the line.
      if (slow && !pause(c_byteTime * static_cast<long>(frame.size()))) return;
      std::vector<uint8_t> reply = answer(frame);
      int pending = 0;
      ::ioctl(fd, FIONREAD, &pending);
      // Bytes already waiting now mean that the client sent more before it had this answer.
      if (!inbox.empty() || pending > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_overlapCount;
      }
      if (!reply.empty()) writeAnswer(std::move(reply), fault, frame.size());
      {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        // The master may have been closed meanwhile, by a fault or from outside; the remaining
        // requests then stay unanswered.
        if (m_master < 0) return;
      }
    }
  }
}

void CardEmulator::writeAnswer(std::vector<uint8_t> f, const FaultSpec& fault, size_t) {
  // The size before any fault; positions below refer to the intact frame.
  const size_t n = f.size();
  switch (fault.kind) {
    case Fault::None:
    case Fault::Delay:
    case Fault::Split:
    case Fault::Duplicate:
      break;
    case Fault::Silence:
      return;
    case Fault::FlipByte:
      // The position wraps around: in a 15-byte frame, position 17 hits byte 2.
      f[fault.position % n] ^= 0xff;
      break;
    case Fault::WrongLength: {
      // The checksum isn't renewed, so it disagrees with the changed length.
      const size_t l = (f[5] | (f[6] << 8)) + 1;
      f[5] = static_cast<uint8_t>(l);
      f[6] = static_cast<uint8_t>(l >> 8);
      break;
    }
    case Fault::DropByte:
      f.erase(f.begin() + static_cast<std::ptrdiff_t>(fault.position % n));
      break;
    case Fault::InsertByte:
      // A position past the end appends the byte after the frame.
      f.insert(f.begin() + static_cast<std::ptrdiff_t>(std::min(fault.position, n)), fault.value);
      break;
    case Fault::WrongCode:
      f[3] = fault.value;
      // Renewed so that the code is the only thing wrong and the frame still passes its checksum.
      setChecksum(f);
      break;
    case Fault::HangUp:
      hangUp();
      return;
  }
  if (fault.kind == Fault::Delay && !pause(std::chrono::milliseconds(fault.ms))) return;
  bool slow;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    slow = m_paced;
  }
  // Zero stands for no split, as it can never lie beyond done.
  const size_t splitAt = fault.kind == Fault::Split ? std::min(fault.position, f.size()) : 0;
  const int copies = fault.kind == Fault::Duplicate ? 2 : 1;
  for (int copy = 0; copy < copies; ++copy) {
    size_t done = 0;
    while (done < f.size()) {
      size_t end = f.size();
      // Pieces end at the pacing limit or the split, whichever comes first. A paced 95-byte frame
      // split at 40 goes out up to 32, 40, 72 and 95.
      if (slow) end = std::min(end, done + c_pacedChunk);
      if (splitAt > done && splitAt < end) end = splitAt;
      if (slow && !pause(c_byteTime * static_cast<long>(end - done))) return;
      writeAll(f.data() + done, end - done);
      done = end;
      // The split's pause follows the first part, even if that part is the entire frame.
      if (done == splitAt && fault.kind == Fault::Split &&
          !pause(std::chrono::milliseconds(fault.ms))) {
        return;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_written += copies;
  }
  m_changed.notify_all();
}

std::vector<uint8_t> CardEmulator::answer(const std::vector<uint8_t>& request) {
  const uint8_t code = request[3];
  const size_t n = request[5] | (request[6] << 8);
  const uint8_t* p = request.data() + 7;
  // Failures carry code 0 instead of the request's code, with the status as payload.
  const auto fail = [](uint32_t status) {
    std::vector<uint8_t> payload;
    putLe32(payload, status);
    return makeFrame(0, payload);
  };
  const auto reply = [code](const std::vector<uint8_t>& payload) {
    return makeFrame(code, payload);
  };

  // Held through the cryptography as well, so no other thread can replace a key in use; accessors
  // wait until the answer is built.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (code == c_login) {
    // User and PIN arrive joined without a separator and must match in full.
    const std::string given(reinterpret_cast<const char*>(p), n);
    if (given != m_options.user + m_options.pin) return fail(c_statusBadPin);
    std::vector<uint8_t> handle(c_handleSize);
    RAND_bytes(handle.data(), static_cast<int>(handle.size()));
    // Each login adds another handle, and earlier ones stay valid until their own logout.
    m_handles.push_back(handle);
    return reply(handle);
  }
  if (code == c_random) {
    // The card's random source needs no login: the count, and that many
    // random bytes back.
    if (n != 4 || le32(p) == 0 || le32(p) > c_maxRandom) return fail(c_statusMalformed);
    std::vector<uint8_t> random(le32(p));
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    return reply(random);
  }
  if (n < c_handleSize) return fail(c_statusMalformed);
  const std::vector<uint8_t> handle(p, p + c_handleSize);
  const auto live = std::find(m_handles.begin(), m_handles.end(), handle);
  if (live == m_handles.end()) return fail(c_statusBadHandle);
  // From here on, q and m describe the payload behind the handle.
  const uint8_t* q = p + c_handleSize;
  const size_t m = n - c_handleSize;
  const auto started = Clock::now();
  // The frame is built as the argument, before the clock is read, so the measured time includes
  // the work.
  const auto timed = [&](std::vector<uint8_t> frame) {
    m_crypto += Clock::now() - started;
    return frame;
  };

  switch (code) {
    case c_logout: {
      if (m != 0) return fail(c_statusMalformed);
      m_handles.erase(live);
      std::vector<uint8_t> ok;
      putLe32(ok, 0);
      return reply(ok);
    }
    case c_deviceInfo: {
      if (m != 0) return fail(c_statusMalformed);
      std::vector<uint8_t> info(80, 0);
      const char text[] = "Emulated crypto card 1.0";
      std::memcpy(info.data(), text, sizeof(text) - 1);
      return reply(info);
    }
    case c_genKeyPair: {
      if (m != 4) return fail(c_statusMalformed);
      if (le32(q) != 1) return fail(c_statusUnsupported);
      // The new pair is only sent back; it takes no slot until a store request brings it in.
      PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
      uint8_t xy[64];
      uint8_t d[32];
      if (!key || !publicPoint(key.get(), xy) || !privateScalar(key.get(), d)) {
        return fail(c_statusUnsupported);
      }
      // 222 bytes in all, with x at 4, y at 80 and the private scalar at 152, each low byte first.
      std::vector<uint8_t> out(c_pointBlock + c_privateBlock, 0);
      out[0] = 1;
      reversedInto(out, 4, xy);
      out[76] = 1;
      reversedInto(out, 80, xy + 32);
      out[c_pointBlock] = 8;
      reversedInto(out, c_pointBlock + 4, d);
      OPENSSL_cleanse(d, sizeof(d));
      return timed(reply(out));
    }
    case c_storeKey: {
      if (m != 4 + c_pointBlock + c_privateBlock) return fail(c_statusMalformed);
      if (le32(q) != 1) return fail(c_statusUnsupported);
      uint8_t d[32];
      // The scalar lies 156 bytes in: 4 for the algorithm, 148 for the point block and 4 more. The
      // point is derived from it, not read from the request.
      reversedFrom(q + 4 + c_pointBlock + 4, d);
      auto entry = std::make_unique<Slot>();
      entry->key = keyFromScalar(d);
      OPENSSL_cleanse(d, sizeof(d));
      if (!entry->key || !publicPoint(entry->key.get(), entry->xy)) {
        return fail(c_statusMalformed);
      }
      // The lowest free slot is taken, and its index is the answer.
      for (size_t i = 0; i < m_slots.size(); ++i) {
        if (!m_slots[i]) {
          m_slots[i] = std::move(entry);
          std::vector<uint8_t> out;
          putLe32(out, static_cast<uint32_t>(i));
          return timed(reply(out));
        }
      }
      std::vector<uint8_t> full;
      // A full card is reported under the store command's own code, where the index would be, not
      // as a code 0 failure.
      putLe32(full, c_statusNoSpace);
      return reply(full);
    }
    case c_destroyKey: {
      if (m != 4) return fail(c_statusMalformed);
      const int32_t index = static_cast<int32_t>(le32(q));
      // 255 empties every slot. Other indexes must exist, but clearing one that is already empty
      // succeeds.
      if (index == 255) {
        for (auto& slot : m_slots) slot.reset();
      } else if (index >= 0 && static_cast<size_t>(index) < m_slots.size()) {
        m_slots[static_cast<size_t>(index)].reset();
      } else {
        return fail(c_statusNoKey);
      }
      std::vector<uint8_t> ok;
      putLe32(ok, 0);
      return reply(ok);
    }
    case c_sign:
    case c_verify: {
      if (m < 12) return fail(c_statusMalformed);
      const int32_t index = static_cast<int32_t>(le32(q));
      const uint32_t algorithm = le32(q + 4);
      const size_t length = le32(q + 8);
      // The exact match keeps later reads inside the frame. Verifying a 32-byte message takes 12 +
      // 32 + 148 = 192 bytes.
      const size_t expected = 12 + length + (code == c_verify ? c_pointBlock : 0);
      if (m != expected) return fail(c_statusMalformed);
      if (algorithm != 1) return fail(c_statusUnsupported);
      if (index < 0 || static_cast<size_t>(index) >= m_slots.size() ||
          !m_slots[static_cast<size_t>(index)]) {
        return fail(c_statusNoKey);
      }
      EVP_PKEY* key = m_slots[static_cast<size_t>(index)]->key.get();
      const uint8_t* data = q + 12;
      if (code == c_sign) {
        uint8_t r[32];
        uint8_t s[32];
        if (!sm2Sign(key, data, length, r, s)) return fail(c_statusUnsupported);
        std::vector<uint8_t> out(c_pointBlock, 0);
        out[0] = 8;
        reversedInto(out, 4, r);
        out[76] = 8;
        reversedInto(out, 80, s);
        return timed(reply(out));
      }
      // The signature block follows the message, with r at 4 and s at 80.
      const uint8_t* block = data + length;
      uint8_t r[32];
      uint8_t s[32];
      reversedFrom(block + 4, r);
      reversedFrom(block + 80, s);
      const bool good = sm2Verify(key, data, length, r, s);
      // A bad signature is a normal answer holding the byte 1, not a failure status.
      return timed(reply({static_cast<uint8_t>(good ? 0 : 1)}));
    }
    case c_hashInit: {
      if (m != 4) return fail(c_statusMalformed);
      const uint32_t algorithm = le32(q);
      const EVP_MD* md = algorithm == 6 ? EVP_sm3() : algorithm == 7 ? EVP_sha256() : nullptr;
      if (md == nullptr) return fail(c_statusUnsupported);
      auto context = std::make_unique<HashContext>();
      context->md = EVP_MD_CTX_new();
      context->algorithm = algorithm;
      if (EVP_DigestInit_ex(context->md, md, nullptr) != 1) return fail(c_statusUnsupported);
      // The client gets this id in its context block and must send the block back with each update
      // and the final request.
      const uint32_t id = m_nextContext++;
      m_contexts[id] = std::move(context);
      std::vector<uint8_t> out;
      putLe32(out, id);
      putLe32(out, algorithm);
      out.resize(c_contextSize, 0);
      return timed(reply(out));
    }
    case c_hashUpdate:
    case c_hashFinal: {
      if (m < c_contextSize) return fail(c_statusMalformed);
      // Only the id is read from the block; the digest state itself stays here.
      const auto found = m_contexts.find(le32(q));
      if (found == m_contexts.end()) return fail(c_statusBadContext);
      if (code == c_hashUpdate) {
        // Makes sure the length field is there before it is read.
        if (m < c_contextSize + 4) return fail(c_statusMalformed);
        const size_t length = le32(q + c_contextSize);
        if (m != c_contextSize + 4 + length) return fail(c_statusMalformed);
        EVP_DigestUpdate(found->second->md, q + c_contextSize + 4, length);
        return timed(reply(std::vector<uint8_t>(q, q + c_contextSize)));
      }
      if (m != c_contextSize) return fail(c_statusMalformed);
      std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
      unsigned int length = 0;
      EVP_DigestFinal_ex(found->second->md, digest.data(), &length);
      digest.resize(length);
      // The final request ends the context, so using its id again gives c_statusBadContext.
      m_contexts.erase(found);
      return timed(reply(digest));
    }
    default:
      return fail(c_statusUnsupported);
  }
}

}  // namespace cardemu
