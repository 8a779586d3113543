/*
 * Builds the text that presents a node's state and leaves the writing to the callers. Some
 * functions make single lines for a running node, the others a table and the terminal control
 * around it. For a redraw in place, fitToWidth keeps a table line to one screen row, so that the
 * line count given to redrawPrefix matches the rows the cursor must climb.
 */
#include "node/cli/StatusText.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "p2p/node.h"

namespace dev {
namespace cli {

std::string listenLine(const std::string& address, uint16_t port) {
  return "listening for peers on " + address + ":" + std::to_string(port) + " (TCP and UDP)";
}

std::string dialLine(const std::vector<std::string>& bootstrap) {
  if (bootstrap.empty()) return "dialling no peers (no bootstrap entry)";
  std::string line = "dialling " + std::to_string(bootstrap.size()) +
                     (bootstrap.size() == 1 ? " peer: " : " peers: ");
  for (size_t i = 0; i < bootstrap.size(); ++i) {
    const dev::p2p::NodeInfo peer(bootstrap[i]);
    if (i) line += ", ";
    line += peer.ip + ":" + std::to_string(peer.tcpPort);
  }
  return line;
}

std::string statusLine(uint64_t index, uint64_t height, size_t peers, size_t pending,
                       double transactionsPerSecond) {
  std::ostringstream out;
  out << "index " << index << " height " << height << " peers " << peers << " pending " << pending
      << " tx/s " << std::fixed << std::setprecision(1) << transactionsPerSecond;
  return out.str();
}

std::string syncLine(uint64_t target, uint64_t done, double blocksPerSecond) {
  // The minimum caps the result at 100 when done passes target, and a target of 0 counts as
  // complete instead of dividing by zero. Division rounds down: 999 of 1000 shows 99.
  const uint64_t percent = target == 0 ? 100 : std::min<uint64_t>(done, target) * 100 / target;
  const long long rate = blocksPerSecond > 0 ? std::llround(blocksPerSecond) : 0;
  std::ostringstream out;
  out << "syncing " << done << "/" << target << " blocks (" << percent << " %), " << rate
      << " blocks/s";
  // The rounded rate decides whether to estimate, but the exact one divides: 300 blocks left at
  // 2.4 per second give 125 s, not 150.
  if (rate > 0) {
    const uint64_t left = target > done ? target - done : 0;
    out << ", about " << std::llround(static_cast<double>(left) / blocksPerSecond) << " s left";
  }
  return out.str();
}

std::string formatTable(const std::vector<NodeRow>& rows) {
  std::ostringstream out;
  out << std::left << std::setw(6) << "node" << std::setw(9) << "index" << std::setw(9) << "height"
      << std::setw(7) << "peers" << std::setw(9) << "pending" << std::setw(10) << "tx/s"
      << "sync\n";
  for (const NodeRow& r : rows) {
    out << std::setw(6) << r.node;
    if (r.exited) {
      out << "exited\n";
      continue;
    }
    if (!r.reachable) {
      out << "not answering\n";
      continue;
    }
    // Formatted in a stream of its own, so that setw pads the finished text and the number format
    // does not stick to `out`.
    std::ostringstream rate;
    rate << std::fixed << std::setprecision(1) << r.transactionsPerSecond;
    out << std::setw(9) << r.index << std::setw(9) << r.height << std::setw(7) << r.peers
        << std::setw(9) << r.pending << std::setw(10) << rate.str() << r.sync << "\n";
  }
  return out.str();
}

std::string redrawPrefix(size_t lines) {
  // Terminals commonly treat a count of 0 as 1, which would move the cursor up a row.
  if (lines == 0) return std::string();
  return "\033[" + std::to_string(lines) + "A\033[J";
}

std::string fitToWidth(const std::string& text, size_t columns) {
  if (columns == 0) return text;
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool newline = end != std::string::npos;
    if (!newline) end = text.size();
    out += text.substr(start, std::min(end - start, columns - 1));
    if (newline) out += '\n';
    // Without a final newline, end is the text's size, so this steps past it and ends the loop.
    start = end + 1;
  }
  return out;
}

}  // namespace cli
}  // namespace dev
