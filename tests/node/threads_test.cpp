// The threads of an idle node: how many run besides the verifier pool, and
// that each one is named after its job.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "tests/node/NodeNet.h"

namespace nodetest {
namespace {

using namespace std::chrono_literals;

// Most threads an idle node runs besides its verifier pool: the host's I/O,
// policy, table and discovery threads, one delivery thread per kind taken
// from peers, one relay, the node's chain, engine, admission and sync
// threads and the RPC server's (33), and the compact block relay's five: the
// host's delivery threads of types 12 and 13, their two receivers and the
// relay's timer.
constexpr size_t c_idleThreadBound = 33 + 5;
constexpr size_t c_verifiers = 3;

#if defined(__SANITIZE_THREAD__)
constexpr bool c_threadSanitizer = true;
#else
constexpr bool c_threadSanitizer = false;
#endif

// The threads of this process: name by thread ID.
std::map<std::string, std::string> processThreads() {
  std::map<std::string, std::string> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    const std::string id = entry->d_name;
    if (id == "." || id == "..") continue;
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string name;
    std::getline(comm, name);
    out[id] = name;
  }
  closedir(dir);
  return out;
}

std::string describe(const std::map<std::string, std::string>& threads) {
  std::map<std::string, int> byName;
  for (const auto& thread : threads) ++byName[thread.second];
  std::string out;
  for (const auto& entry : byName) out += entry.first + " x" + std::to_string(entry.second) + "\n";
  return out;
}

TEST(NodeThreads, AnIdleNodeRunsFewThreadsEachNamedAfterItsJob) {
  Net net(1, 1);
  net.configs[0].verifierThreads = c_verifiers;
  net.configs[0].rpcAddress = "127.0.0.1";  // a node as operators run it, RPC on
  const std::map<std::string, std::string> before = processThreads();
  Node& node = net.start(0);
  // Let every component reach its idle state.
  std::this_thread::sleep_for(300ms);
  std::map<std::string, std::string> started;
  std::string mainName;
  std::getline(std::ifstream("/proc/self/comm"), mainName);
  for (const auto& thread : processThreads()) {
    if (before.count(thread.first) != 0) continue;
    // ThreadSanitizer's runtime starts a thread of its own when it first
    // needs it; it keeps the process's name.
    if (c_threadSanitizer && thread.second == mainName) continue;
    started.insert(thread);
  }
  const std::string list = describe(started);
  std::cout << started.size() << " threads started by the node:\n" << list;

  size_t verifiers = 0;
  for (const auto& thread : started) {
    EXPECT_EQ(0u, thread.second.rfind("tw-", 0)) << "an unnamed thread: " << thread.second;
    if (thread.second == "tw-verify") ++verifiers;
  }
  EXPECT_EQ(c_verifiers, verifiers);
  EXPECT_LE(started.size() - verifiers, c_idleThreadBound) << list;

  node.stop();
  // Every thread the node started has ended.
  std::set<std::string> left;
  for (const auto& thread : processThreads())
    if (started.count(thread.first) != 0) left.insert(thread.second);
  EXPECT_TRUE(left.empty()) << left.size() << " threads still running";
}

}  // namespace
}  // namespace nodetest
