// Foundation helpers: hex and number conversion, timestamps, files and
// directories, and the process-wide random source.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "utils/bytes.h"

namespace dev {
namespace utils {

// Lower case; a leading "0x" (after lowering) of a text of 2 or more
// characters is removed.
std::string removeHexPrefix(const std::string& s);
// "0x" when withPrefix, then v in lower-case hex without leading zeros.
std::string uint64ToHex(uint64_t v, bool withPrefix);
// Reads s as the stream extractor in hex mode does: leading white space and
// an optional sign and 0x/0X are skipped, reading stops at the first
// non-digit; 0 when no digit is read; UINT64_MAX on overflow.
uint64_t hexToUint64(const std::string& s);
// '0'..'9', 'a'..'f' for 0..15, NUL for anything larger.
char toHexDigit(unsigned v);
// 0..15 for '0'..'9' and 'a'..'f'; 0 for every other character.
unsigned fromHexChar(uint8_t c);
// Dumps "Data len: <len>, data: xx xx ... \n" to standard output.
void printBytes(const uint8_t* data, size_t len);
// Reverses the whole buffer in place when data is non-null and len is a
// multiple of 4; otherwise does nothing.
void reverse_u32_blocks_inplace_little_endian(uint8_t* data, size_t len);
std::string toLowerCase(const std::string& s);
// Hex text of seconds: an optional "0x" (or "0X"), then hex digits of either
// case and nothing else; "" and "0x" give 0. Throws std::invalid_argument for
// any other text (white space, a sign, trailing characters) and
// std::out_of_range above 64 bits.
uint64_t secondTimestampHexStrToUint64(const std::string& s);
// Wall-clock seconds since the Unix epoch.
uint64_t nowSecondTimestamp();

// Names the calling thread for top -H, perf and debuggers. Linux keeps the
// first 15 bytes; elsewhere this does nothing.
void setThreadName(const std::string& name);
bool areVectorsEqual(const std::vector<char>& a, const std::vector<char>& b);
// width - length(s) '0' characters followed by s; std::length_error when
// width is below the length.
std::string paddingStringZero(const std::string& s, int width);

// Makes sure p is a directory, creating missing parents. Logs and returns
// false when creation fails.
bool makeDir(const boost::filesystem::path& p);
// The whole file, byte for byte; empty (silently) when it cannot be opened or
// read (a directory, for instance).
std::string readFile(const boost::filesystem::path& p);
// The whole file into out; false, with errno set and out unchanged, when it
// cannot be opened or read.
bool tryReadFile(const boost::filesystem::path& p, std::string& out);
// Replaces the file's content in place. False with an ERROR line when it
// cannot be opened ("Unable to open file: " and the quoted path) and when a
// write or the close fails (the file may then be cut short).
[[nodiscard]] bool writeFile(const boost::filesystem::path& p, const std::string& content);

// How replaceFile ended.
enum class FileWrite { c_written, c_notOpened, c_failed };
// Replaces p as a whole: content goes to a new file beside p (created with
// the permission bits `mode`, narrowed by the umask), which is synced to disk
// and renamed over p. p thus holds its old content or the new one, never a
// part. c_notOpened (errno set, no log line) when the new file cannot be
// created; c_failed, with an ERROR line, when a write, the sync, the close or
// the rename fails. The new file is removed on every failure.
[[nodiscard]] FileWrite replaceFile(const boost::filesystem::path& p, const std::string& content,
                                    unsigned mode);
// replaceFile readable and writable by the owner only, for secret material.
// False with an ERROR line on any failure.
[[nodiscard]] bool writePrivateFile(const boost::filesystem::path& p, const std::string& content);
// Names of the subdirectories of dir, in listing order.
std::vector<std::string> getSubDirs(const std::string& dir);

// The system's random source: a Mersenne twister seeded once from
// /dev/urandom. Draws are serialised by a mutex, so one instance may be used
// from several threads.
class Rando {
 public:
  Rando();
  Rando(const Rando&) = delete;
  Rando& operator=(const Rando&) = delete;

  // Uniform over low..high, both included.
  int getRandomInt(int low, int high);
  // Uniform over low..high, both included; both must lie in 0..2^63-1.
  unsigned long getRandomUlong(unsigned long low, unsigned long high);
  // bits / 4 random lower-case hex digits.
  std::string generateRandomHexString(int bits);
  // 64 random lower-case hex digits.
  std::string generateRandom256BitHexString();
  // Fills buf with random bytes from the process-wide source.
  static void fill_random(uint8_t* buf, size_t len);

 private:
  std::random_device m_device;
  std::mt19937 m_engine;
  std::mutex m_mutex;
};

// The process-wide random source.
extern Rando rando;

}  // namespace utils
}  // namespace dev
