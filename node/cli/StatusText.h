// The texts that show a node's state: the status line `tarnwick run` writes
// once per height and the table `tarnwick localnet` redraws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dev {
namespace cli {

// "index I height H peers P pending N tx/s R", the rate to one decimal.
std::string statusLine(uint64_t index, uint64_t height, size_t peers, size_t pending,
                       double transactionsPerSecond);

// "syncing D/T blocks (P %), R blocks/s, about S s left": the local index D
// of the target T, the whole percentage, the rate rounded and the seconds
// left at that rate rounded; without the estimate while the rate rounds to 0.
std::string syncLine(uint64_t target, uint64_t done, double blocksPerSecond);

// One row of the localnet table.
struct NodeRow {
  int node = 0;
  bool reachable = false;  // answered `status`
  bool exited = false;     // its process has ended
  uint64_t index = 0;
  uint64_t height = 0;
  uint64_t peers = 0;
  uint64_t pending = 0;
  double transactionsPerSecond = 0;
  std::string sync;
};

// A header line and one line per row, in columns.
std::string formatTable(const std::vector<NodeRow>& rows);

}  // namespace cli
}  // namespace dev
