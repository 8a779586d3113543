/*
 * Keeps registered counters and gauges and writes them out as Prometheus text. counter(),
 * counterFrom() and gauge() take the mutex and call sample(), which has family() check the names
 * and find or add the family, then finds or adds the entry of the label set. A counter's entry
 * holds a pointer into m_counters or a reader function, a gauge's entry a reader function.
 * render() walks them all under the same mutex and picks the source by which one is set.
 */
#include "node/Metrics.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace dev {
namespace node {

namespace {

const char c_counterSuffix[] = "_total";

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter text and
  // make compare() throw.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool digit = c >= '0' && c <= '9';
    // A digit counts only after the first character: "a9" passes, "9a" does not.
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

std::string escapeHelp(const std::string& help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole values below 2^53 in size print as plain integers, so 3.0 gives "3".
  if (v == std::floor(v) && std::fabs(v) < 9.007199254740992e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[40];
  // 17 significant digits let a reader recover the exact double; 0.1 becomes 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void writeLabels(std::string& out, const MetricLabels& labels) {
  if (labels.empty()) return;
  out += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first;
    out += "=\"";
    out += escapeLabelValue(labels[i].second);
    out += '"';
  }
  out += '}';
}

}  // namespace

// One pass over the input, so a backslash added for a quote or line feed is not escaped again.
std::string escapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The caller holds m_mutex. A throw leaves m_families as it was, and a family found again keeps
// its first help text.
Metrics::Family& Metrics::family(const std::string& name, const std::string& help, bool isCounter,
                                 const MetricLabels& labels) {
  if (!validName(name)) throw std::invalid_argument("invalid metric name: " + name);
  if (isCounter && !endsWith(name, c_counterSuffix)) {
    throw std::invalid_argument("counter name without the _total suffix: " + name);
  }
  for (const auto& l : labels) {
    if (!validName(l.first)) throw std::invalid_argument("invalid label name: " + l.first);
  }
  for (auto& f : m_families) {
    if (f.name != name) continue;
    if (f.isCounter != isCounter) {
      throw std::invalid_argument("metric " + name + " registered with another type");
    }
    return f;
  }
  // Growing the vector can move every family, so the returned reference holds only until the next
  // family is added.
  m_families.push_back(Family{name, help, isCounter, {}});
  return m_families.back();
}

Metrics::Sample& Metrics::sample(const std::string& name, const std::string& help, bool isCounter,
                                 const MetricLabels& labels) {
  Family& f = family(name, help, isCounter, labels);
  for (auto& s : f.samples) {
    // Labels compare in order: the same pairs in another order make a second sample.
    if (s.labels == labels) return s;
  }
  f.samples.emplace_back();
  f.samples.back().labels = labels;
  return f.samples.back();
}

Counter& Metrics::counter(const std::string& name, const std::string& help,
                          const MetricLabels& labels) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Sample& s = sample(name, help, true, labels);
  // A sample has one source; with both set, render() would show the counter and ignore the reader.
  if (s.count) {
    throw std::invalid_argument("counter " + name + " with these labels is kept elsewhere");
  }
  if (s.counter == nullptr) {
    m_counters.emplace_back();
    s.counter = &m_counters.back();
  }
  return *s.counter;
}

void Metrics::counterFrom(const std::string& name, const std::string& help,
                          std::function<uint64_t()> read, const MetricLabels& labels) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Sample& s = sample(name, help, true, labels);
  if (s.counter != nullptr) {
    throw std::invalid_argument("counter " + name + " with these labels is kept here");
  }
  s.count = std::move(read);
}

void Metrics::gauge(const std::string& name, const std::string& help, std::function<double()> read,
                    const MetricLabels& labels) {
  std::lock_guard<std::mutex> lock(m_mutex);
  sample(name, help, false, labels).read = std::move(read);
}

void Metrics::onScrape(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_scrapeHook = std::move(hook);
}

std::string Metrics::render() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Readers run under this non-recursive mutex too, so they must not call back into the registry
  // either.
  if (m_scrapeHook) m_scrapeHook();
  std::string out;
  for (const auto& f : m_families) {
    out += "# HELP " + f.name + " " + escapeHelp(f.help) + "\n";
    out += "# TYPE " + f.name + (f.isCounter ? " counter\n" : " gauge\n");
    for (const auto& s : f.samples) {
      out += f.name;
      writeLabels(out, s.labels);
      out += ' ';
      if (s.counter != nullptr) {
        out += std::to_string(s.counter->value());
      } else if (s.count) {
        // Counts are written as integers, not through formatValue(), so large ones lose no digits
        // to a double.
        out += std::to_string(s.count());
      } else {
        out += formatValue(s.read());
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace node
}  // namespace dev
