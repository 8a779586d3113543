/*
 * Registers itself as a glog sink and stores what glog passes to send() in a vector guarded by a
 * mutex. The query methods all go through lines(), which copies the vector under the lock, so they
 * filter a snapshot while other threads may go on logging.
 */
#include "tests/support/LogCapture.h"

#include "utils/LogLimiter.h"

namespace testsupport {

LogCapture::LogCapture() {
  // Lines counted before the capture do not hold back the ones it asserts.
  dev::utils::LogLimiter::global().clear();
  google::AddLogSink(this);
}

LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char* /*full_filename*/,
                      const char* base_filename, int /*line*/, const struct ::tm* /*tm_time*/,
                      const char* message, size_t message_len) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The text is built from pointer and length, since glog does not promise a terminating zero.
  m_lines.push_back({severity, base_filename, std::string(message, message_len)});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const LogLine& l : lines()) out.push_back(l.message);
  return out;
}

std::vector<std::string> LogCapture::messages(google::LogSeverity severity) const {
  std::vector<std::string> out;
  for (const LogLine& l : lines())
    if (l.severity == severity) out.push_back(l.message);
  return out;
}

// Compares whole messages: a line that merely includes the text does not match.
bool LogCapture::contains(const std::string& message) const {
  for (const LogLine& l : lines())
    if (l.message == message) return true;
  return false;
}

}  // namespace testsupport
