// tarnwick: the node's command line. Subcommands:
//   testnet      the files of a local network of validators
//   run          one node
//   localnet     a whole network on this machine, with a live table
//   tx           seal and send one transaction
//   load         a load generator with commit statistics
//   verify-rate  secp256k1 signature checks per second of one thread
// Every subcommand takes --help. Exit status: 0 done, 1 failure while
// running, 2 bad usage (flags, config values, arguments).
#include <glog/logging.h>

#include <cstring>
#include <iostream>
#include <string>

#include "node/cli/Command.h"
#include "node/cli/Load.h"
#include "node/cli/Localnet.h"
#include "node/cli/Run.h"
#include "node/cli/Testnet.h"
#include "node/cli/Tx.h"
#include "node/cli/VerifyRate.h"

namespace {

// Exception texts can span lines (the storage layer's carry a diagnostic
// report); the command line shows one.
std::string oneLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    text.replace(at, 1, "; ");
  }
  return text;
}

struct Subcommand {
  const char* name;
  int (*main)(int, const char* const*);
  const char* summary;
};

const Subcommand c_subcommands[] = {
    {"testnet", dev::cli::testnetCommand, "write the files of a local network of validators"},
    {"run", dev::cli::runCommand, "run one node until SIGINT or SIGTERM"},
    {"localnet", dev::cli::localnetCommand, "run a whole network here, with a live table"},
    {"tx", dev::cli::txCommand, "seal one transaction and send it to a node"},
    {"load", dev::cli::loadCommand, "send transactions at a rate and measure commits"},
    {"verify-rate", dev::cli::verifyRateCommand, "secp256k1 signature checks per second"},
};

void printUsage(std::ostream& out) {
  out << "usage: tarnwick COMMAND [options]   (tarnwick COMMAND --help for its options)\n";
  for (const Subcommand& s : c_subcommands) {
    out << "  " << s.name << std::string(13 - std::strlen(s.name), ' ') << s.summary << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only `run` writes log files (into its node's log-dir); every other
  // subcommand shows warnings and errors on standard error and writes no file.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_WARNING;
  const bool isRun = argc > 1 && std::strcmp(argv[1], "run") == 0;
  if (isRun) FLAGS_minloglevel = google::GLOG_INFO;
  google::InitGoogleLogging("tarnwick");

  if (argc < 2) {
    printUsage(std::cerr);
    return dev::cli::c_exitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printUsage(std::cout);
    return dev::cli::c_exitOk;
  }
  for (const Subcommand& s : c_subcommands) {
    if (name != s.name) continue;
    try {
      return s.main(argc - 1, argv + 1);
    } catch (const dev::cli::UsageError& e) {
      std::cerr << "tarnwick " << name << ": " << oneLine(e.what()) << "\n";
      return dev::cli::c_exitUsage;
    } catch (const std::exception& e) {
      std::cerr << "tarnwick " << name << ": " << oneLine(e.what()) << "\n";
      return dev::cli::c_exitFailure;
    }
  }
  std::cerr << "tarnwick: unknown command '" << name << "'\n";
  printUsage(std::cerr);
  return dev::cli::c_exitUsage;
}
