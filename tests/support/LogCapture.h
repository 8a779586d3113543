// Captures glog lines while in scope, so tests can assert exact log texts.
// Construction gives the rate-limited log lines (utils/LogLimiter.h) a fresh
// budget.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct LogLine {
  google::LogSeverity severity;
  std::string file;  // base name of the source file that logged
  std::string message;
};

class LogCapture : public google::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const struct ::tm* tm_time, const char* message, size_t message_len) override;

  std::vector<LogLine> lines() const;
  // Messages only, in order.
  std::vector<std::string> messages() const;
  // Messages of one severity, in order.
  std::vector<std::string> messages(google::LogSeverity severity) const;
  bool contains(const std::string& message) const;

 private:
  mutable std::mutex m_mutex;
  std::vector<LogLine> m_lines;
};

}  // namespace testsupport
