/*
 * Runs the benchmark executable through a shell, reads its output to the end and then takes the
 * exit status from the closed pipe; a helper splits the text into lines.
 */
#include "tests/bench/BenchmarkRun.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace benchtest {

RunResult runBenchmark(const std::string& args) {
  // The shell interprets args, so callers must quote characters such as |.
  const std::string command = std::string(BENCHMARK_EXECUTABLE) + " " + args + " 2>/dev/null";
  RunResult result{-1, ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
  const int rc = ::pclose(pipe);
  // pclose() gives a wait status, which has to be decoded before it can be compared with an exit
  // code.
  result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return result;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace benchtest
