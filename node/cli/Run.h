// `tarnwick run --home DIR [flags]`: one node, configured by DIR/node.conf
// (flags override it), until SIGINT or SIGTERM; then it stops cleanly and
// exits 0. Its databases live under the configured data-dir, so a second run
// on the same home resumes from the stored ledger. Log files go to log-dir;
// standard error carries one status line per height.
//
// `--misbehave equivocate` (testing only) makes the node a faulty validator
// that signs two blocks at each height it proposes at (NodeConfig::
// equivocate); it is refused (exit status 2) unless the data directory holds
// the marker `tarnwick testnet` writes (Testnet.h).
#pragma once

namespace dev {
namespace cli {

// `tarnwick run ...`; argv[0] is "run".
int runCommand(int argc, const char* const* argv);

}  // namespace cli
}  // namespace dev
