#include "node/cli/Localnet.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <iostream>
#include <sstream>
#include <thread>

#include "node/cli/Command.h"
#include "node/cli/NodeConf.h"
#include "node/cli/Signals.h"
#include "node/cli/StatusText.h"
#include "node/cli/Testnet.h"
#include "node/cli/Tx.h"
#include "rpc/HttpClient.h"
#include "utils/utils.h"

namespace po = boost::program_options;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace dev {
namespace cli {

namespace {

constexpr auto c_tableInterval = std::chrono::seconds(1);
// Kept short because one thread asks the nodes one after another, so a node that hangs delays the
// whole table.
constexpr auto c_statusTimeout = std::chrono::milliseconds(500);
// Blocks fetched per node and refresh to count transactions, when the
// node's status carries no count of its own.
constexpr uint64_t c_maxBlocksPerRefresh = 20;

// The children run the very binary that is running now, whatever PATH or the working directory
// say. readlink writes no terminating zero, hence the string is built from the returned length.
fs::path selfExecutable() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) throw std::runtime_error("cannot find the tarnwick executable");
  return fs::path(std::string(buffer, static_cast<size_t>(n)));
}

// Starts `tarnwick run --home home` with its output in home/run.log.
pid_t startChild(const fs::path& self, const fs::path& home) {
  const std::string log = (home / "run.log").string();
  const std::string exe = self.string();
  const std::string homeText = home.string();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own: Ctrl-C on the terminal reaches localnet
    // alone, which then stops each node once with SIGTERM (a node that took
    // both would end on the second after its clean stop).
    setpgid(0, 0);
    unblockSignalsInChild();
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    const char* args[] = {exe.c_str(), "run", "--home", homeText.c_str(), nullptr};
    execv(exe.c_str(), const_cast<char* const*>(args));
    _exit(127);
  }
  return pid;
}

// What the table keeps per node between refreshes.
struct Watched {
  fs::path home;
  std::string url;
  pid_t pid = -1;
  // Stays -1 until the child has been reaped; from then on its pid may belong to another process
  // and must not be signalled.
  int exitStatus = -1;
  std::unique_ptr<dev::rpc::HttpClient> client;
  uint64_t committed = 0;  // transactions counted so far
  uint64_t countedIndex = 0;
  bool counting = false;
  Clock::time_point lastCount;
  double rate = 0;
};

Json::Value call(dev::rpc::HttpClient& client, const std::string& method, Json::Value params) {
  const dev::rpc::HttpReply reply = client.post("/", rpcRequest(method, params, 1));
  return rpcResult(reply.body);
}

// The transactions that joined the node's chain: the status's own count when
// it has one, otherwise counted from the blocks since the last refresh.
uint64_t committedCount(Watched& w, const Json::Value& status, uint64_t index) {
  // A count in the status is a running total, while the fallback below counts from the first block
  // index seen; the rate uses only differences, so either base works.
  if (status["committedTransactions"].isIntegral()) {
    return status["committedTransactions"].asLargestUInt();
  }
  // The first look only sets the starting point: blocks already on the chain are not fetched, and
  // counting begins with the next index.
  if (!w.counting) {
    w.countedIndex = index;
    return 0;
  }
  uint64_t count = w.committed;
  // With countedIndex 10 and index 50, this round fetches blocks 11 to 30 and the next one starts
  // at 31. An index at or below countedIndex fetches nothing.
  const uint64_t last = std::min(index, w.countedIndex + c_maxBlocksPerRefresh);
  for (uint64_t i = w.countedIndex + 1; i <= last; ++i) {
    Json::Value params(Json::arrayValue);
    params.append(Json::UInt64(i));
    const Json::Value block = call(*w.client, "getBlockByIndex", params);
    // countedIndex still names the last block counted, so the next refresh asks for this one
    // again.
    if (!block.isObject()) break;
    count += block["transactions"].size();
    w.countedIndex = i;
  }
  return count;
}

// Builds one table row and updates the node's counters for the next one. An ended child is not
// contacted. Errors do not leave this function: they turn into an unreachable row, so one bad node
// cannot end the table.
NodeRow refresh(int i, Watched& w) {
  NodeRow row;
  row.node = i;
  row.exited = w.exitStatus >= 0;
  if (row.exited) return row;
  try {
    if (!w.client) {
      std::string host;
      uint16_t port = 0;
      dev::rpc::parseHttpUrl(w.url, host, port);
      w.client = std::make_unique<dev::rpc::HttpClient>(host, port, c_statusTimeout);
    }
    const Json::Value status = call(*w.client, "status", Json::Value());
    row.reachable = true;
    row.index = status["index"].asLargestUInt();
    row.height = status["height"].asLargestUInt();
    row.peers = status["peers"].asLargestUInt();
    for (const char* kind : {"transactions", "votes", "punishments"}) {
      row.pending += status["pending"][kind].asLargestUInt();
    }
    row.sync = status["syncStatus"].asString();
    const Json::Value& sync = status["sync"];
    // A nonzero target means blocks are being fetched, and the progress line then replaces the
    // plain status word.
    if (sync.isObject() && sync["target"].asLargestUInt() != 0)
      row.sync = syncLine(sync["target"].asLargestUInt(), sync["done"].asLargestUInt(),
                          sync["rate"].asDouble());
    const Clock::time_point now = Clock::now();
    const uint64_t committed = committedCount(w, status, row.index);
    if (w.counting) {
      const double seconds = std::chrono::duration<double>(now - w.lastCount).count();
      // Going from 500 to 620 transactions in 1.2 seconds gives 100 per second. The comparison
      // keeps the unsigned subtraction from wrapping when the count has dropped; the previous rate
      // then stands.
      if (seconds > 0 && committed >= w.committed) w.rate = (committed - w.committed) / seconds;
    }
    w.counting = true;
    w.committed = committed;
    w.lastCount = now;
    row.transactionsPerSecond = w.rate;
  } catch (const std::exception&) {
    // Dropping the client makes the next refresh build a new one instead of reusing one that has
    // just failed.
    w.client.reset();
    row.reachable = false;
  }
  return row;
}

void reap(std::vector<Watched>& nodes) {
  for (Watched& w : nodes) {
    if (w.pid <= 0 || w.exitStatus >= 0) continue;
    int status = 0;
    // WNOHANG keeps the table moving while children run. A normal exit keeps its own code; death
    // by signal becomes 128 plus the signal number, so SIGTERM (15) gives 143.
    if (waitpid(w.pid, &status, WNOHANG) == w.pid) {
      w.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}

bool allExited(const std::vector<Watched>& nodes) {
  for (const Watched& w : nodes) {
    if (w.pid > 0 && w.exitStatus < 0) return false;
  }
  return true;
}

// SIGTERM to every running child, SIGKILL to those still running after
// c_childStopWait; returns once all have been reaped.
void stopChildren(std::vector<Watched>& nodes) {
  for (const Watched& w : nodes) {
    // The pid test matters: kill with -1, the value before a start, would signal every process the
    // user may reach.
    if (w.pid > 0 && w.exitStatus < 0) kill(w.pid, SIGTERM);
  }
  // All children were signalled first and share this one deadline, so the wait does not grow with
  // the number of nodes.
  const Clock::time_point deadline = Clock::now() + c_childStopWait;
  while (!allExited(nodes) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reap(nodes);
  }
  for (Watched& w : nodes) {
    if (w.pid > 0 && w.exitStatus < 0) {
      kill(w.pid, SIGKILL);
      int status = 0;
      // This wait may block, since SIGKILL cannot be caught or ignored; it also leaves no zombie
      // behind.
      waitpid(w.pid, &status, 0);
      w.exitStatus = 128 + SIGKILL;
    }
  }
}

}  // namespace

int localnetCommand(int argc, const char* const* argv) {
  po::options_description options("localnet options");
  // clang-format off
  options.add_options()
      ("nodes", po::value<int64_t>()->default_value(4), "number of nodes of a new testnet")
      ("dir", po::value<std::string>()->default_value("localnet"), "directory of the testnet")
      ("fresh", "replace the testnet the directory holds with a new one")
      ("base-port", po::value<int64_t>()->default_value(c_defaultBasePort),
       "first port of a new testnet")
      ("height-interval", po::value<int64_t>()->default_value(5),
       "seconds per height of a new testnet");
  // clang-format on
  po::variables_map values;
  if (!parseFlags(argc, argv, "tarnwick localnet [--nodes N] [--dir DIR]", options, values)) {
    return c_exitOk;
  }
  const fs::path dir = fs::absolute(values["dir"].as<std::string>());
  SignalWaiter signals;

  const bool fresh = values.count("fresh") > 0;
  if (fresh || !hasTestnet(dir)) {
    TestnetOptions t = testnetOptionsFrom(values);
    t.dir = dir;
    t.force = fresh;
    makeTestnet(t);
    std::cout << "new testnet of " << t.nodes << " nodes in " << dir.string() << std::endl;
  }
  const std::vector<fs::path> homes = testnetNodeDirs(dir);
  if (homes.empty()) throw UsageError(dir.string() + " holds a genesis block but no node0");
  if (!values["nodes"].defaulted() &&
      static_cast<size_t>(values["nodes"].as<int64_t>()) != homes.size()) {
    throw UsageError(dir.string() + " holds a testnet of " + std::to_string(homes.size()) +
                     " nodes");
  }

  std::vector<Watched> nodes(homes.size());
  for (size_t i = 0; i < homes.size(); ++i) {
    po::variables_map none;
    const NodeSettings s = readNodeSettings(homes[i], none);
    nodes[i].home = homes[i];
    const std::string rpcHost = s.rpcAddress == "0.0.0.0" ? "127.0.0.1" : s.rpcAddress;
    nodes[i].url = "http://" + rpcHost + ":" + std::to_string(s.rpcPort);
  }
  const fs::path self = selfExecutable();
  for (Watched& w : nodes) w.pid = startChild(self, w.home);

  // On a terminal the table is redrawn over itself; otherwise (a file, a
  // pipe) each refresh is a plain table followed by a blank line.
  const bool tty = isatty(STDOUT_FILENO) != 0;
  size_t drawnLines = 0;
  while (signals.wait(c_tableInterval) == 0) {
    reap(nodes);
    std::vector<NodeRow> rows;
    for (size_t i = 0; i < nodes.size(); ++i)
      rows.push_back(refresh(static_cast<int>(i), nodes[i]));
    const std::string table = formatTable(rows);
    if (tty) {
      winsize size{};
      const size_t columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
      std::cout << redrawPrefix(drawnLines) << fitToWidth(table, columns)
                << "Ctrl-C stops the network\n";
      drawnLines = static_cast<size_t>(std::count(table.begin(), table.end(), '\n')) + 1;
    } else {
      std::cout << table << "\n";
    }
    std::cout << std::flush;
    if (allExited(nodes)) break;
  }
  std::cout << "stopping " << nodes.size() << " nodes" << std::endl;
  stopChildren(nodes);
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::cout << "node " << i << " exited with status " << nodes[i].exitStatus << std::endl;
  }
  return c_exitOk;
}

}  // namespace cli
}  // namespace dev
