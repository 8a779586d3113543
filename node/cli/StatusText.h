// The texts that show a node's state: the lines `tarnwick run` writes at
// start and once per height, and the table `tarnwick localnet` redraws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dev {
namespace cli {

// "listening for peers on ADDRESS:PORT (TCP and UDP)".
std::string listenLine(const std::string& address, uint16_t port);

// "dialling N peers: ADDRESS:PORT, ..." for the bootstrap enode URLs, in
// their order ("dialling no peers (no bootstrap entry)" for none).
std::string dialLine(const std::vector<std::string>& bootstrap);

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

// What puts the cursor back over a table of `lines` lines and clears from
// there to the end of the screen: ESC [ lines A, ESC [ J ("" for 0), so that
// a terminal redraws the table in place and keeps what stood above it.
std::string redrawPrefix(size_t lines);

// text with every line cut to at most `columns` - 1 characters (0: as it
// is), so that no line wraps on a terminal that wide and a redraw moves up
// over exactly the lines it wrote.
std::string fitToWidth(const std::string& text, size_t columns);

}  // namespace cli
}  // namespace dev
