#include "node/cli/StatusText.h"

#include <iomanip>
#include <sstream>

namespace dev {
namespace cli {

std::string statusLine(uint64_t index, uint64_t height, size_t peers, size_t pending,
                       double transactionsPerSecond) {
  std::ostringstream out;
  out << "index " << index << " height " << height << " peers " << peers << " pending " << pending
      << " tx/s " << std::fixed << std::setprecision(1) << transactionsPerSecond;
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
    std::ostringstream rate;
    rate << std::fixed << std::setprecision(1) << r.transactionsPerSecond;
    out << std::setw(9) << r.index << std::setw(9) << r.height << std::setw(7) << r.peers
        << std::setw(9) << r.pending << std::setw(10) << rate.str() << r.sync << "\n";
  }
  return out.str();
}

}  // namespace cli
}  // namespace dev
