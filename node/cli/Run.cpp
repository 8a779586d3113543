/*
 * Brings up one node in a fixed order, then reports on it until a signal ends the loop. Settings,
 * key and genesis are read before the Node is built, so a mistake in them ends the command before
 * the node exists. After start() the calling thread polls status() and writes to standard error,
 * with the wait for a signal doubling as the pause between polls. Shutdown stops and destroys the
 * node while the key it was given still exists.
 */
#include "node/cli/Run.h"

#include <glog/logging.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "crypto/SKey.h"
#include "db/DBFactory.h"
#include "node/Node.h"
#include "node/cli/Command.h"
#include "node/cli/NodeConf.h"
#include "node/cli/Signals.h"
#include "node/cli/StatusText.h"
#include "node/cli/Testnet.h"
#include "utils/utils.h"

namespace po = boost::program_options;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace dev {
namespace cli {

namespace {
// How often the run loop looks at the node's height.
constexpr auto c_statusPoll = std::chrono::milliseconds(250);
}  // namespace

int runCommand(int argc, const char* const* argv) {
  po::options_description options("run options");
  // clang-format off
  options.add_options()
      ("home", po::value<std::string>()->required(), "the node's directory (holds node.conf)")
      ("log-stderr", "write the log to standard error instead of log-dir")
      ("misbehave", po::value<std::string>(),
       "testing only, on a testnet's data directory: \"equivocate\" signs two blocks at each "
       "own proposal height and sends both");
  // clang-format on
  options.add(nodeConfOptions());
  po::variables_map values;
  if (!parseFlags(argc, argv, "tarnwick run --home DIR [settings]", options, values)) {
    return c_exitOk;
  }
  // Made absolute once, so the paths resolved beneath it do not depend on the working directory
  // later.
  const fs::path home = fs::absolute(values["home"].as<std::string>());
  const NodeSettings settings = readNodeSettings(home, values);
  // misbehaviourOf throws instead of returning false, so a refused mode ends the command rather
  // than starting an ordinary node. It needs the resolved data directory and so follows
  // readNodeSettings.
  const bool equivocate = values.count("misbehave") != 0 &&
                          misbehaviourOf(values["misbehave"].as<std::string>(), settings.dataDir);

  // Before the first thread: every thread then keeps SIGINT and SIGTERM
  // blocked and the loop below takes them.
  SignalWaiter signals;

  dev::crypto::SKey key;
  readKeyFile(settings.keyFile, key);
  dev::crypto::SKey verifyKey;
  const auto genesis = readGenesis(settings.genesisFile, &verifyKey);

  // The glog flags are set before the first LOG below, because glog picks its destination when it
  // writes.
  if (values.count("log-stderr")) {
    FLAGS_logtostderr = true;
  } else {
    // glog does not create a missing log directory itself.
    if (!dev::utils::makeDir(settings.logDir)) {
      throw UsageError("cannot create log-dir " + settings.logDir.string());
    }
    FLAGS_logtostderr = false;
    FLAGS_log_dir = settings.logDir.string();
  }

  dev::node::NodeConfig config;
  // The configuration carries a pointer to the local key. `key` is declared before `node`, so it
  // is destroyed after it, also when an exception unwinds this function.
  config.key = &key;
  config.genesis = genesis;
  config.dataDir = settings.dataDir;
  config.storeKind = dev::db::DBFactory::getDatabaseKindByName(settings.store);
  config.listenAddress = settings.listenAddress;
  config.listenPort = settings.listenPort;
  config.bootstrap = settings.bootstrap;
  // Just two values can arrive here, since readNodeSettings refuses others.
  config.peerSecurity = settings.peerSecurity == "plain" ? dev::node::PeerSecurity::Plain
                                                         : dev::node::PeerSecurity::Tls;
  config.heightInterval = settings.heightInterval;
  config.maxTransactions = settings.maxTransactions;
  config.rpcAddress = settings.rpcAddress;
  config.rpcPort = settings.rpcPort;
  config.verifierThreads = settings.verifierThreads;
  config.equivocate = equivocate;
  config.journal = settings.journal;

  // Done before the node opens sockets and databases. Falling short is logged and does not stop
  // the run.
  if (raiseOpenFileLimit() < c_wantedOpenFiles) {
    LOG(WARNING) << "tarnwick run: the open-file limit stays below " << c_wantedOpenFiles
                 << "; raise the hard limit (ulimit -Hn) for many RPC clients and peers";
  }

  std::unique_ptr<dev::node::Node> node;
  // An invalid_argument from the constructor is presented as a usage error. start() stays outside
  // the try block, so its failures keep their own type.
  try {
    node = std::make_unique<dev::node::Node>(config);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  node->start();
  // Where this node can be reached and whom it dials, first: the two things
  // to check when nodes on several machines do not find each other.
  std::cerr << "tarnwick: " << listenLine(settings.listenAddress, node->listenPort()) << "\n"
            << "tarnwick: " << dialLine(settings.bootstrap) << std::endl;
  std::cerr << "tarnwick: " << node->enode();
  // The ports come from the node and not from the settings, because a configured 0 means any free
  // port and the number is known once the node runs.
  if (node->rpcPort() != 0) {
    std::cerr << " serves JSON-RPC on http://" << settings.rpcAddress << ":" << node->rpcPort();
  }
  std::cerr << std::endl;

  // The first line comes at once, then one per height.
  uint64_t lastHeight = UINT64_MAX;
  uint64_t lastCommitted = 0;
  Clock::time_point lastLine = Clock::now();
  int signal = 0;
  // A signal ends the wait at once, so shutdown does not sit out the rest of the poll interval.
  while ((signal = signals.wait(c_statusPoll)) == 0) {
    const dev::node::NodeStatus s = node->status();
    if (s.sync.target != 0) {
      // While fetching blocks: the progress, at most once a second.
      const Clock::time_point now = Clock::now();
      if (now - lastLine < std::chrono::seconds(1)) continue;
      std::cerr << syncLine(s.sync.target, s.sync.done, s.sync.rate) << std::endl;
      lastLine = now;
      // Kept current during the sync, so that the next status line waits for a new height and its
      // rate covers just the time since the last progress line.
      lastHeight = s.height;
      lastCommitted = s.committedTransactions;
      continue;
    }
    // lastLine stays untouched here, so the next rate spans the whole time since the previous
    // line.
    if (s.height == lastHeight) continue;
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - lastLine).count();
    const uint64_t committed = s.committedTransactions;
    // The subtraction is unsigned and would wrap if the count fell, hence the second test. Going
    // from 1000 to 1200 transactions in 5 seconds gives 40.
    const double rate =
        seconds > 0 && committed >= lastCommitted ? (committed - lastCommitted) / seconds : 0;
    std::cerr << statusLine(s.index, s.height, s.peers,
                            s.pendingTransactions + s.pendingVotes + s.pendingPunishments, rate)
              << std::endl;
    lastHeight = s.height;
    lastCommitted = committed;
    lastLine = now;
  }
  std::cerr << "tarnwick: " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping"
            << std::endl;
  // "stopped" is printed after the destructor has returned, so it marks the end of the node's
  // teardown too.
  node->stop();
  node.reset();
  std::cerr << "tarnwick: stopped" << std::endl;
  return c_exitOk;
}

}  // namespace cli
}  // namespace dev
