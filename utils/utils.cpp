/*
 * Converts between hex text, integers and bytes, reads and writes whole files, and draws random
 * numbers from a mutex-guarded engine. The hex functions share two compile-time tables: c_hexPairs
 * turns values into digits and c_hexValue turns digits into values. File replacement is layered:
 * writePrivateFile calls replaceFile, which takes a sibling name from temporaryBeside, fills it
 * through writeAll and renames it over the target. File errors travel in errno, which is saved or
 * logged before a later close can overwrite it.
 */
#include "utils/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace dev {
namespace utils {

namespace detail {

// One row is sixteen two-character literals that share the first digit h. Adjacent literals are
// joined by the compiler, so sixteen rows give 512 characters, and the terminating NUL makes 513.
#define NODE_HEX_ROW(h) \
  h "0" h "1" h "2" h "3" h "4" h "5" h "6" h "7" h "8" h "9" h "a" h "b" h "c" h "d" h "e" h "f"
// The digits of byte b sit at 2 * b and 2 * b + 1: 0xa7 is 167, offset 334, which holds "a7". For
// values below 16 the odd position alone is the single digit, which uint64ToHex and toHexDigit
// rely on.
constexpr char c_hexPairs[513] = NODE_HEX_ROW("0") NODE_HEX_ROW("1") NODE_HEX_ROW("2")
    NODE_HEX_ROW("3") NODE_HEX_ROW("4") NODE_HEX_ROW("5") NODE_HEX_ROW("6") NODE_HEX_ROW("7")
        NODE_HEX_ROW("8") NODE_HEX_ROW("9") NODE_HEX_ROW("a") NODE_HEX_ROW("b") NODE_HEX_ROW("c")
            NODE_HEX_ROW("d") NODE_HEX_ROW("e") NODE_HEX_ROW("f");
#undef NODE_HEX_ROW

namespace {
// Value of a hex digit of either case, or -1. Built at compile time, so it
// is ready for constants initialised before this unit.
struct HexValueTable {
  int8_t v[256];
};
constexpr HexValueTable makeHexValueTable() {
  HexValueTable t{};
  // Must run before the digit loops: a zero-filled entry would make every other character read as
  // the digit 0.
  for (int i = 0; i < 256; ++i) t.v[i] = -1;
  for (int i = 0; i < 10; ++i) t.v['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t.v['a' + i] = static_cast<int8_t>(10 + i);
    t.v['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}
constexpr HexValueTable c_hexValue = makeHexValueTable();

// The cast matters where char is signed: a byte above 0x7f would otherwise index before the table.
inline int hexValue(char c) { return c_hexValue.v[static_cast<uint8_t>(c)]; }
}  // namespace

// Always writes exactly len bytes. With len 2, "0xabc" has 3 digits for 4 places, so pad is 1 and
// the bytes are 0a bc. Empty text gives zeros, and digits beyond the first 2 * len are ignored.
void parseHexInto(const std::string& hex, uint8_t* out, size_t len) {
  // Skip the prefix without building a lowered copy: letters of either case
  // read the same as their lower-case form.
  size_t start = 0;
  if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) start = 2;
  const size_t digits = hex.size() - start;
  const size_t want = 2 * len;
  // Short text is right-aligned: the first `pad` digits are implicit zeros.
  const size_t pad = digits < want ? want - digits : 0;
  auto digitAt = [&](size_t i) -> char {
    return i < pad ? '0'
                   : static_cast<char>(std::tolower(static_cast<uint8_t>(hex[start + i - pad])));
  };
  for (size_t i = 0; i < len; ++i) {
    const char c0 = digitAt(2 * i);
    const char c1 = digitAt(2 * i + 1);
    const int h = hexValue(c0);
    const int l = hexValue(c1);
    if (h >= 0 && l >= 0) {
      out[i] = static_cast<uint8_t>((h << 4) | l);
    } else {
      // Not two hex digits: the pair is read with strtol's rules (white
      // space, sign, stop at the first non-digit).
      const char pair[3] = {c0, c1, '\0'};
      // The pair "5g" gives 0x05, not 0x50, "g1" gives 0, and "-1" gives -1, which the mask turns
      // into 0xff.
      out[i] = static_cast<uint8_t>(std::strtol(pair, nullptr, 16) & 0xff);
    }
  }
}

}  // namespace detail

// out needs room for 2 * len characters; no terminating NUL is written.
void writeHex(const uint8_t* data, size_t len, char* out) {
  for (size_t i = 0; i < len; ++i) {
    const char* pair = &detail::c_hexPairs[2 * data[i]];
    out[2 * i] = pair[0];
    out[2 * i + 1] = pair[1];
  }
}

std::string toLowerCase(const std::string& s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string removeHexPrefix(const std::string& s) {
  std::string out = toLowerCase(s);
  if (out.size() >= 2 && out[0] == '0' && out[1] == 'x') out.erase(0, 2);
  return out;
}

std::string uint64ToHex(uint64_t v, bool withPrefix) {
  // Room for the 16 digits of a 64-bit value and the two prefix characters. No NUL is needed,
  // since the string is built from a pointer range.
  char buf[18];
  char* end = buf + sizeof(buf);
  char* p = end;
  // Digits come out lowest first, so the buffer fills from its end: 0x1f stores 'f', then '1'
  // before it. Testing after the body makes 0 print as "0".
  do {
    *--p = detail::c_hexPairs[2 * (v & 0xf) + 1];
    v >>= 4;
  } while (v != 0);
  if (withPrefix) {
    *--p = 'x';
    *--p = '0';
  }
  return std::string(p, end);
}

uint64_t hexToUint64(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  bool anyDigit = false;
  if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    anyDigit = true;  // the leading zero counts as a digit read
    i += 2;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; i < n; ++i) {
    const int d = detail::hexValue(s[i]);
    if (d < 0) break;
    anyDigit = true;
    // Tested before the shift, which would drop the top four bits. A 1 followed by 16 zeros has
    // reached 2^60 when its last digit arrives, one above the limit. Leading zeros never trigger
    // it.
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  if (!anyDigit) return 0;
  if (overflow) return std::numeric_limits<uint64_t>::max();
  // Negation wraps modulo 2^64, so "-1" gives UINT64_MAX. Overflow is decided first, whatever the
  // sign.
  return negative ? (~value + 1) : value;
}

char toHexDigit(unsigned v) { return v < 16 ? detail::c_hexPairs[2 * v + 1] : '\0'; }

// Unlike detail::hexValue, this reads upper-case letters as 0, so text has to be lowered first. A
// result of 0 does not tell '0' from a non-digit.
unsigned fromHexChar(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

void printBytes(const uint8_t* data, size_t len) {
  // std::hex stays set on std::cout after the call, so without std::dec a second call would print
  // its length in hex.
  std::cout << "Data len: " << std::dec << len << ", data: " << std::hex << std::setfill('0');
  for (size_t i = 0; i < len; ++i)
    std::cout << std::setw(2) << static_cast<unsigned>(data[i]) << ' ';
  std::cout << std::endl;
}

void reverse_u32_blocks_inplace_little_endian(uint8_t* data, size_t len) {
  if (data == nullptr || len % 4 != 0) return;
  // Reversing every byte flips both the order of the 4-byte words and the bytes inside each: 01 02
  // 03 04 05 06 07 08 becomes 08 07 06 05 04 03 02 01.
  std::reverse(data, data + len);
}

uint64_t secondTimestampHexStrToUint64(const std::string& s) {
  // Only hex digits after the optional prefix: no white space, no sign, no
  // trailing text. Leading zeros are allowed.
  size_t i = (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 2 : 0;
  if (i == s.size()) return 0;
  uint64_t value = 0;
  // Checks run digit by digit, so the first problem met in the text decides which exception is
  // thrown.
  for (; i < s.size(); ++i) {
    const int d = detail::hexValue(s[i]);
    if (d < 0) throw std::invalid_argument("secondTimestampHexStrToUint64: not a hex number: " + s);
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) {
      throw std::out_of_range("secondTimestampHexStrToUint64: above 64 bits: " + s);
    }
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return value;
}

uint64_t nowSecondTimestamp() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void setThreadName(const std::string& name) {
#ifdef __linux__
  // The kernel refuses names of 16 bytes or more instead of cutting them.
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

bool areVectorsEqual(const std::vector<char>& a, const std::vector<char>& b) { return a == b; }

std::string paddingStringZero(const std::string& s, int width) {
  // The sign is tested first because a negative width cast to size_t would become huge and pass
  // the length test. Width 3 turns "7" into "007".
  if (width < 0 || static_cast<size_t>(width) < s.size()) {
    throw std::length_error("paddingStringZero: width below the text's length");
  }
  return std::string(static_cast<size_t>(width) - s.size(), '0') + s;
}

bool makeDir(const boost::filesystem::path& p) {
  // create_directories returns true only when it creates something, so an existing directory is
  // accepted here.
  if (boost::filesystem::is_directory(boost::filesystem::status(p))) return true;
  try {
    return boost::filesystem::create_directories(p);
  } catch (const boost::filesystem::filesystem_error& e) {
    LOG(ERROR) << "Create directory " << p.string() << " failed, error: " << e.what();
    return false;
  }
}

namespace {

// Writes all of content to fd, resuming after interruptions and short writes.
// False with errno set when a write fails.
bool writeAll(int fd, const std::string& content) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again with data and left
      // unchanged.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Takes the error as a value, because cleanup calls between the failure and the log may change
// errno.
void logWriteFailure(const boost::filesystem::path& p, const char* step, int error) {
  LOG(ERROR) << "Write of file " << p << " failed (" << step << "): " << std::strerror(error);
}

// A name beside p that no other writer of this process uses at the same time.
boost::filesystem::path temporaryBeside(const boost::filesystem::path& p) {
  // Staying in p's directory keeps the later rename within one file system in the usual case. The
  // process id separates processes and the counter separates calls: "/a/b.json" becomes, say,
  // "/a/.b.json.tmp-123-0".
  static std::atomic<unsigned> counter{0};
  return p.parent_path() / ("." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                            "-" + std::to_string(counter.fetch_add(1)));
}

}  // namespace

bool tryReadFile(const boost::filesystem::path& p, std::string& out) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Assigned only after the last read succeeded, which keeps out unchanged on failure.
  out = std::move(content);
  return true;
}

std::string readFile(const boost::filesystem::path& p) {
  std::string content;
  if (!tryReadFile(p, content)) return std::string();
  return content;
}

bool writeFile(const boost::filesystem::path& p, const std::string& content) {
  // O_TRUNC empties an existing file before the first write, so readers can see partial content
  // meanwhile; replaceFile avoids that.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    LOG(ERROR) << "Unable to open file: " << p;
    return false;
  }
  if (!writeAll(fd, content)) {
    logWriteFailure(p, "write", errno);
    ::close(fd);
    return false;
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0) {
    logWriteFailure(p, "close", errno);
    return false;
  }
  return true;
}

// The order is write, fsync, close, rename. Syncing before the rename keeps a crash from leaving p
// naming a file whose data never reached the disk. The variable step records the first failure and
// makes later steps be skipped, except close, which runs regardless.
FileWrite replaceFile(const boost::filesystem::path& p, const std::string& content, unsigned mode) {
  const boost::filesystem::path temporary = temporaryBeside(p);
  // The mode is applied at creation, so the umask narrows it as usual.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return FileWrite::c_notOpened;
  const char* step = nullptr;
  if (!writeAll(fd, content)) {
    step = "write";
  } else if (::fsync(fd) != 0) {
    step = "fsync";
  }
  // Saved before close can overwrite it; the value means something only when step is set.
  int error = errno;
  if (::close(fd) != 0 && step == nullptr) {
    step = "close";
    error = errno;
  }
  if (step == nullptr && ::rename(temporary.c_str(), p.c_str()) != 0) {
    step = "rename";
    error = errno;
  }
  if (step != nullptr) {
    ::unlink(temporary.c_str());
    logWriteFailure(p, step, error);
    // Restored because unlink and logging may have changed it.
    errno = error;
    return FileWrite::c_failed;
  }
  // Make the rename itself durable; a directory that cannot be synced has
  // still received the new file.
  const int dir = ::open(p.has_parent_path() ? p.parent_path().c_str() : ".",
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return FileWrite::c_written;
}

bool writePrivateFile(const boost::filesystem::path& p, const std::string& content) {
  switch (replaceFile(p, content, S_IRUSR | S_IWUSR)) {
    case FileWrite::c_written:
      return true;
    case FileWrite::c_notOpened:
      LOG(ERROR) << "Unable to open file: " << p;
      return false;
    // No log line here: replaceFile has already written one, unlike for c_notOpened.
    case FileWrite::c_failed:
      return false;
  }
  return false;
}

std::vector<std::string> getSubDirs(const std::string& dir) {
  std::vector<std::string> result;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    LOG(ERROR) << "Error opening directory: " << dir;
    return result;
  }
  while (struct dirent* e = ::readdir(d)) {
    // Copied because a later readdir on the same stream may overwrite the entry.
    const std::string name = e->d_name;
    // A symbolic link to a directory has its own type, so it is not listed.
    if (e->d_type == DT_DIR && name != "." && name != "..") result.push_back(name);
  }
  ::closedir(d);
  return result;
}

// Members are initialised in declaration order, so m_device must stay declared before m_engine,
// which draws its seed from it.
Rando::Rando() : m_device("/dev/urandom"), m_engine(m_device()) {}

int Rando::getRandomInt(int low, int high) {
  std::uniform_int_distribution<int> dist(low, high);
  // The distribution is local to the call; the shared engine is what needs the lock. low must not
  // exceed high.
  std::lock_guard<std::mutex> lock(m_mutex);
  return dist(m_engine);
}

unsigned long Rando::getRandomUlong(unsigned long low, unsigned long high) {
  // The distribution is signed, so a bound of 2^63 or more would turn negative.
  std::uniform_int_distribution<int64_t> dist(static_cast<int64_t>(low),
                                              static_cast<int64_t>(high));
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<unsigned long>(dist(m_engine));
}

std::string Rando::generateRandomHexString(int bits) {
  // Division rounds down, so 10 bits give 2 digits; zero or negative bits give an empty string.
  const int digits = bits > 0 ? bits / 4 : 0;
  std::string out(static_cast<size_t>(digits), '0');
  std::uniform_int_distribution<int> dist(0, 15);
  std::lock_guard<std::mutex> lock(m_mutex);
  for (char& c : out) c = toHexDigit(static_cast<unsigned>(dist(m_engine)));
  return out;
}

std::string Rando::generateRandom256BitHexString() { return generateRandomHexString(256); }

// Being static, it borrows the engine and mutex of rando, which must already be constructed. The
// distribution uses int because the standard does not allow uint8_t there.
void Rando::fill_random(uint8_t* buf, size_t len) {
  std::uniform_int_distribution<int> dist(0, 255);
  std::lock_guard<std::mutex> lock(rando.m_mutex);
  for (size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(dist(rando.m_engine));
}

Rando rando;

}  // namespace utils
}  // namespace dev
