// `tarnwick verify-rate`: how many secp256k1 signature checks
// (SKey::verifyExternal, the check every node runs on every record) one
// thread does per second on this machine. The localnet measurement divides
// cores x this rate by the number of nodes to get the network's bound.
#pragma once

#include <chrono>

namespace dev {
namespace cli {

// Checks per second of one thread over at least `duration`.
double measureVerifyRate(std::chrono::milliseconds duration);

// `tarnwick verify-rate [--seconds S]`; argv[0] is "verify-rate".
int verifyRateCommand(int argc, const char* const* argv);

}  // namespace cli
}  // namespace dev
