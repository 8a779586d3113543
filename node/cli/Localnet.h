// `tarnwick localnet`: a whole network on this machine. Makes a testnet in
// DIR when DIR holds none (a new one in its place with --fresh), starts one
// `tarnwick run` child process per node (each child's standard output and
// error go to DIR/nodeI/run.log), shows a live table of the nodes polled
// over JSON-RPC `status`, and on SIGINT or SIGTERM stops every child
// (SIGTERM, then SIGKILL after c_childStopWait) and waits for all of them.
#pragma once

#include <chrono>

namespace dev {
namespace cli {

// How long the children get to stop before they are killed.
constexpr std::chrono::seconds c_childStopWait{30};

// `tarnwick localnet ...`; argv[0] is "localnet".
int localnetCommand(int argc, const char* const* argv);

}  // namespace cli
}  // namespace dev
