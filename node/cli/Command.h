// What every subcommand of the `tarnwick` executable shares: exit statuses,
// the usage error, and the parsing of a subcommand's flags with --help.
//
// Errors are reported as one line on standard error by main(); a
// subcommand throws UsageError for a bad flag, config value or argument
// (exit status 2) and std::runtime_error for anything that fails while it
// runs (exit status 1).
#pragma once

#include <boost/program_options.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace dev {
namespace cli {

constexpr int c_exitOk = 0;
constexpr int c_exitFailure = 1;
constexpr int c_exitUsage = 2;

class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// Parses the arguments after the subcommand's name (argv[0] is the
// subcommand) against options plus a --help flag. Returns false when --help
// was given: the usage line and the options have been printed on standard
// output. Throws UsageError for an unknown flag, a missing value or a value
// that does not convert; notify() (required options) runs here too.
bool parseFlags(int argc, const char* const* argv, const std::string& usage,
                const boost::program_options::options_description& options,
                boost::program_options::variables_map& values);

// A port from a flag or config value: 0..65535, UsageError naming the key
// otherwise.
uint16_t toPort(const std::string& key, int64_t value);

// A value that must lie in low..high, UsageError naming the key otherwise.
int64_t checkRange(const std::string& key, int64_t value, int64_t low, int64_t high);

// Open files a running node asks for: its RPC connections (up to 512), its
// peers' sockets and its stores' files need more than the usual soft limit
// of 1024.
constexpr uint64_t c_wantedOpenFiles = 65536;

// Raises the process's soft limit of open files to `wanted`, or to the hard
// limit when that is lower; never lowers it. Returns the soft limit in force
// afterwards (0 when it cannot be read).
uint64_t raiseOpenFileLimit(uint64_t wanted = c_wantedOpenFiles);

}  // namespace cli
}  // namespace dev
