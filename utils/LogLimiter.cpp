/*
 * admitLine asks admit, which picks a window by kind and then by peer under m_mutex, and count
 * either spends one line of that window's budget or adds to its held-back tally. The tally travels
 * back in the Admission, so admitLine writes its note after the lock is released. LogPeerScope
 * keeps a separate per-thread chain of scopes that supplies a peer name to callers that have none.
 */
#include "utils/LogLimiter.h"

#include <utility>

namespace dev {
namespace utils {

namespace {
const char* const c_otherPeers = "other peers";
thread_local const LogPeerScope* t_innermostScope = nullptr;
}  // namespace

LogLimiter::LogLimiter(Clock clock, size_t linesPerWindow,
                       std::chrono::steady_clock::duration window, size_t maxPeersPerKind)
    : m_linesPerWindow(linesPerWindow),
      m_window(window),
      m_maxPeersPerKind(maxPeersPerKind),
      m_clock(std::move(clock)) {}

LogLimiter& LogLimiter::global() {
  // Never destroyed: lines may still be logged while static objects go.
  static LogLimiter* const limiter = new LogLimiter();
  return *limiter;
}

void LogLimiter::setClock(Clock clock) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clock = std::move(clock);
  // Window starts read from the old clock cannot be compared with times from the new one, so the
  // counts go too.
  m_kinds.clear();
}

void LogLimiter::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_kinds.clear();
}

bool LogLimiter::expired(const Window& w, std::chrono::steady_clock::time_point now) const {
  return now - w.start >= m_window;
}

LogLimiter::Admission LogLimiter::count(Window& w, bool fresh,
                                        std::chrono::steady_clock::time_point now) {
  // Rolling over leaves heldBack alone, so the tally survives until a line is written. With 5
  // lines per window, 8 lines at once leave it at 3, and the first line after the window reports 3
  // and resets it.
  if (fresh || expired(w, now)) {
    w.start = now;
    w.written = 0;
  }
  Admission a;
  if (w.written >= m_linesPerWindow) {
    ++w.heldBack;
    return a;
  }
  ++w.written;
  a.write = true;
  a.heldBack = w.heldBack;
  w.heldBack = 0;
  return a;
}

LogLimiter::Admission LogLimiter::admit(const std::string& kind, const std::string& peer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto now = m_clock();
  Kind& k = m_kinds[kind];
  auto it = k.peers.find(peer);
  if (it != k.peers.end()) {
    Admission a = count(it->second, false, now);
    a.peer = peer;
    return a;
  }
  if (k.peers.size() >= m_maxPeersPerKind) {
    // Peers whose window is over and who have nothing to report are
    // forgotten; a peer that comes back starts afresh.
    for (auto p = k.peers.begin(); p != k.peers.end();) {
      p = expired(p->second, now) && p->second.heldBack == 0 ? k.peers.erase(p) : std::next(p);
    }
  }
  if (k.peers.size() >= m_maxPeersPerKind) {
    // Until othersUsed is set, the start of this window is just the clock's epoch, which a clock
    // reading close to it would take for a window still running.
    Admission a = count(k.others, !k.othersUsed, now);
    k.othersUsed = true;
    a.peer = c_otherPeers;
    return a;
  }
  Admission a = count(k.peers[peer], true, now);
  a.peer = peer;
  return a;
}

std::string LogLimiter::heldBackNote(const std::string& kind, const std::string& peer, uint64_t n) {
  std::string note = kind;
  if (!peer.empty()) {
    note += " from ";
    note += peer;
  }
  note += ": ";
  note += std::to_string(n);
  note += " similar lines held back";
  return note;
}

bool LogLimiter::admitLine(const std::string& kind, const std::string& peer, const char* file,
                           int line, google::LogSeverity severity) {
  const Admission a = admit(kind, peer);
  if (a.write && a.heldBack > 0) {
    google::LogMessage(file, line, severity).stream() << heldBackNote(kind, a.peer, a.heldBack);
  }
  return a.write;
}

LogPeerScope::LogPeerScope(std::string peer) : m_peer(std::move(peer)), m_outer(t_innermostScope) {
  // Scopes on one thread must end in reverse order of creation, or this pointer would be left on a
  // destroyed scope.
  t_innermostScope = this;
}

LogPeerScope::~LogPeerScope() { t_innermostScope = m_outer; }

const std::string& LogPeerScope::current() {
  static const std::string none;
  return t_innermostScope != nullptr ? t_innermostScope->m_peer : none;
}

}  // namespace utils
}  // namespace dev
