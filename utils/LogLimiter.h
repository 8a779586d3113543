// Limits the log lines that outside input causes (a malformed frame, an
// unreadable enode URL, a refused record), so that a peer cannot make the
// node write without bound.
//
// Lines are counted per kind (a short name of the condition, the same for
// every line of one log statement or family of statements) and per peer (an
// address or node ID as text; empty when the cause is not known). Each
// (kind, peer) pair may write linesPerWindow lines in a window of `window`
// that starts with its first line; later lines of that window are held back
// and counted. The first line let through after the window rolls over is
// preceded by the note
//
//   "<kind> from <peer>: <n> similar lines held back"
//
// ("<kind>: <n> similar lines held back" when the peer is empty), at the
// severity and source position of the line that follows it. At most
// maxPeersPerKind peers are tracked per kind; lines of further peers share
// one budget per kind, noted as from "other peers", so the total of lines
// per kind and window is bounded too.
//
// The text of a line that is let through is written exactly as the
// statement streams it. Time comes from the clock given (tests pass a fake
// one). A LogLimiter may be shared across threads: its lock is held for one
// map update and never while a line is written.
#pragma once

#include <glog/logging.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace dev {
namespace utils {

// Lines one peer may cause per kind and window.
constexpr size_t c_logLinesPerWindow = 5;
constexpr std::chrono::seconds c_logWindow{60};
// Peers tracked per kind; the rest share one budget.
constexpr size_t c_maxLogPeersPerKind = 64;

class LogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Admission {
    bool write = false;
    // Lines of this kind and peer held back before this one (set only when
    // write is true).
    uint64_t heldBack = 0;
    // The peer the lines were counted for: the one given, or "other peers"
    // when too many peers are tracked.
    std::string peer;
  };

  explicit LogLimiter(Clock clock = steadyNow, size_t linesPerWindow = c_logLinesPerWindow,
                      std::chrono::steady_clock::duration window = c_logWindow,
                      size_t maxPeersPerKind = c_maxLogPeersPerKind);
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Counts one line of this kind caused by this peer and says whether to
  // write it.
  Admission admit(const std::string& kind, const std::string& peer);

  // As admit; when the line is to be written and lines were held back,
  // first writes the held-back note at that source position and severity.
  // What LOG_LIMITED uses.
  bool admitLine(const std::string& kind, const std::string& peer, const char* file, int line,
                 google::LogSeverity severity);

  // The held-back note for n lines (without writing it).
  static std::string heldBackNote(const std::string& kind, const std::string& peer, uint64_t n);

  // The process-wide limiter behind LOG_LIMITED, on the steady clock.
  static LogLimiter& global();
  // For tests: replaces the clock, and forgets every count.
  void setClock(Clock clock);
  void clear();

  static std::chrono::steady_clock::time_point steadyNow() {
    return std::chrono::steady_clock::now();
  }

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    size_t written = 0;
    uint64_t heldBack = 0;
  };
  struct Kind {
    std::map<std::string, Window> peers;
    Window others;
    bool othersUsed = false;
  };

  // Counts the line in w; the caller holds m_mutex.
  Admission count(Window& w, bool fresh, std::chrono::steady_clock::time_point now);
  bool expired(const Window& w, std::chrono::steady_clock::time_point now) const;

  const size_t m_linesPerWindow;
  const std::chrono::steady_clock::duration m_window;
  const size_t m_maxPeersPerKind;
  std::mutex m_mutex;
  Clock m_clock;
  std::map<std::string, Kind> m_kinds;
};

// The peer that the code running on this thread is handling, for the log
// lines it causes: set for the lifetime of the scope, restored afterwards.
// Nested scopes stack. Code that logs without knowing its peer (a parser)
// counts its lines for the peer in scope, or for an empty peer.
class LogPeerScope {
 public:
  explicit LogPeerScope(std::string peer);
  ~LogPeerScope();
  LogPeerScope(const LogPeerScope&) = delete;
  LogPeerScope& operator=(const LogPeerScope&) = delete;

  // The innermost peer in scope on this thread; empty when none.
  static const std::string& current();

 private:
  std::string m_peer;
  const LogPeerScope* m_outer;
};

}  // namespace utils
}  // namespace dev

// LOG_LIMITED(INFO, "kind") << ...; writes the line like LOG(INFO) when the
// process-wide limiter lets a line of that kind through for the peer in
// scope (LogPeerScope). LOG_LIMITED_FROM names the peer explicitly.
#define LOG_LIMITED_FROM(severity, kind, peer)                                          \
  if (!::dev::utils::LogLimiter::global().admitLine((kind), (peer), __FILE__, __LINE__, \
                                                    ::google::GLOG_##severity)) {       \
  } else                                                                                \
    LOG(severity)
#define LOG_LIMITED(severity, kind) \
  LOG_LIMITED_FROM(severity, kind, ::dev::utils::LogPeerScope::current())
