// `tarnwick run --home DIR [flags]`: one node, configured by DIR/node.conf
// (flags override it), until SIGINT or SIGTERM; then it stops cleanly and
// exits 0. Its databases live under the configured data-dir, so a second run
// on the same home resumes from the stored ledger. Log files go to log-dir;
// standard error carries one status line per height.
#pragma once

namespace dev {
namespace cli {

// `tarnwick run ...`; argv[0] is "run".
int runCommand(int argc, const char* const* argv);

}  // namespace cli
}  // namespace dev
