// Runs the built benchmark executable (BENCHMARK_EXECUTABLE) for the suites
// that check what it prints and returns.
#pragma once

#include <string>
#include <vector>

namespace benchtest {

struct RunResult {
  // The exit status, or -1 when the executable did not exit normally.
  int status;
  // Standard output; standard error is discarded.
  std::string out;
};

RunResult runBenchmark(const std::string& args);
// The non-empty lines of text.
std::vector<std::string> lines(const std::string& text);

}  // namespace benchtest
