// The node's metrics in the Prometheus text format (version 0.0.4): counters
// that hot paths bump without a lock, and gauges read when the metrics are
// scraped.
//
// Families are registered while the node is being built (counter(),
// counterFrom(), gauge()); each returns or keeps what later calls use, so
// nothing is looked up on a hot path. render() writes every family in
// registration order: "# HELP", "# TYPE", then one sample line per label set
// in the order the label sets were registered. Counter names end in "_total".
//
// One render() is one scrape: the scrape hook (onScrape) runs first, then
// every reader, all under the registry's mutex, so readers that share what
// the hook took see one consistent snapshot.
//
// Thread safety: registration and render() may run on any thread (they hold
// the registry's mutex); Counter::inc() is a relaxed atomic add.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dev {
namespace node {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void inc(uint64_t n = 1) { m_value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return m_value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> m_value{0};
};

class Metrics {
 public:
  // A counter of the family `name` with these labels; the same name and
  // labels give the same counter. The reference stays valid as long as the
  // registry. name: [a-zA-Z_:][a-zA-Z0-9_:]*; help: one line.
  Counter& counter(const std::string& name, const std::string& help,
                   const MetricLabels& labels = {});
  // A counter kept elsewhere (an atomic of another component), read by
  // `read` at every render(). The same name and labels replace the reader.
  void counterFrom(const std::string& name, const std::string& help, std::function<uint64_t()> read,
                   const MetricLabels& labels = {});
  // A gauge of the family `name`, read by `read` at every render().
  void gauge(const std::string& name, const std::string& help, std::function<double()> read,
             const MetricLabels& labels = {});
  // Runs at the start of every render(), before any reader, under the
  // registry's mutex (it must not register anything). A later call replaces
  // it; empty: none.
  void onScrape(std::function<void()> hook);

  std::string render() const;

 private:
  struct Sample {
    MetricLabels labels;
    Counter* counter = nullptr;       // counters kept here
    std::function<uint64_t()> count;  // counters kept elsewhere
    std::function<double()> read;     // gauges
  };
  struct Family {
    std::string name;
    std::string help;
    bool isCounter;
    std::vector<Sample> samples;
  };
  Family& family(const std::string& name, const std::string& help, bool isCounter,
                 const MetricLabels& labels);
  // The sample of these labels in the family, added (with nothing to read
  // yet) when it has none.
  Sample& sample(const std::string& name, const std::string& help, bool isCounter,
                 const MetricLabels& labels);

  mutable std::mutex m_mutex;
  std::vector<Family> m_families;
  std::deque<Counter> m_counters;  // stable addresses
  std::function<void()> m_scrapeHook;
};

// Escapes a label value for the text format: backslash, double quote and
// line feed.
std::string escapeLabelValue(const std::string& value);

}  // namespace node
}  // namespace dev
