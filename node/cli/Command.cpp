#include "node/cli/Command.h"

#include <sys/resource.h>

#include <iostream>

namespace po = boost::program_options;

namespace dev {
namespace cli {

bool parseFlags(int argc, const char* const* argv, const std::string& usage,
                const po::options_description& options, po::variables_map& values) {
  po::options_description all;
  all.add_options()("help,h", "print this help and exit");
  all.add(options);
  try {
    // The parser skips argv[0], the subcommand's name. No positional
    // arguments: a stray word is an error, not silently ignored.
    po::store(po::command_line_parser(argc, argv)
                  .options(all)
                  .positional(po::positional_options_description())
                  .run(),
              values);
    // --help is answered before notify(), which throws when a required option is absent; the other
    // way round, --help alone would be an error.
    if (values.count("help")) {
      std::cout << "usage: " << usage << "\n" << all;
      return false;
    }
    po::notify(values);
  } catch (const po::error& e) {
    throw UsageError(e.what());
  }
  return true;
}

int64_t checkRange(const std::string& key, int64_t value, int64_t low, int64_t high) {
  if (value < low || value > high) {
    throw UsageError(key + " must lie in " + std::to_string(low) + ".." + std::to_string(high) +
                     ", not " + std::to_string(value));
  }
  return value;
}

uint16_t toPort(const std::string& key, int64_t value) {
  // The range check comes first, so the cast cannot lose bits: 70000 throws instead of turning
  // into 4464.
  return static_cast<uint16_t>(checkRange(key, value, 0, 65535));
}

uint64_t raiseOpenFileLimit(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return limit.rlim_cur;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  return limit.rlim_cur;
}

}  // namespace cli
}  // namespace dev
