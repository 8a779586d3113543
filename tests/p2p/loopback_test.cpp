// Eight discovery stacks on loopback, one of them the bootstrap node, with
// short intervals: every table comes to hold the other seven.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Key.h"
#include "p2p/discovery.h"
#include "tests/support/LogCapture.h"
#include "utils/utils.h"

namespace {

using namespace dev::p2p;
using Clock = std::chrono::steady_clock;

// Many threads of this suite log at once. glog reads the local time zone for
// every line, and with TZ unset glibc re-reads it each time under a lock of
// its own that ThreadSanitizer cannot see; a fixed TZ (unless the caller set
// one) keeps that machinery still. Runs before main, before any thread.
const bool c_fixedTimeZone = [] { return setenv("TZ", "UTC", 0) == 0; }();

TEST(DiscoveryLoopback, EightStacksLearnOfEachOther) {
  constexpr size_t c_stacks = 8;
  ASSERT_TRUE(c_fixedTimeZone);
  testsupport::LogCapture log;
  dev::crypto::Key key;  // its hash orders the tables; stateless, shared
  TableOptions options;
  options.findNodeInterval = std::chrono::milliseconds(50);
  // Revalidation drops a node after c_maxLiveChecks pings without an answer,
  // one ping per interval: at 50 ms a stack whose answers a loaded machine
  // delays by a fifth of a second would be dropped, and relearned, over and
  // over, so that the tables never all hold the seven at once. Stacks learn
  // of each other through find-node; revalidation only has to let them be.
  options.revalidateInterval = std::chrono::milliseconds(1000);
  options.storageInterval = std::chrono::milliseconds(50);

  std::vector<std::unique_ptr<DiscoveryStack>> stacks;
  for (size_t i = 0; i < c_stacks; ++i) {
    dev::utils::bytes<64> id;
    dev::utils::Rando::fill_random(id.data(), id.size());
    std::vector<std::string> bootstrap;
    if (i > 0) bootstrap.push_back(stacks[0]->self->enode);
    stacks.push_back(std::make_unique<DiscoveryStack>(id, "127.0.0.1", bootstrap, &key, options));
  }
  for (auto& s : stacks) s->start();

  // Every table holds the other seven. Other processes on this machine run
  // discovery on loopback too, and one of them may still ping a port that
  // a stack here was given after that process's peer let it go: such a
  // node may enter these tables as well, so the check is for the stacks'
  // own IDs, not for a count.
  auto knowsTheOthers = [&](const DiscoveryStack& s) {
    std::set<std::string> ids;
    for (const auto& node : s.table->allNodes()) ids.insert(node->nodeInfo->id.toString(false));
    for (auto& other : stacks) {
      if (other.get() != &s && ids.count(other->self->id.toString(false)) == 0) return false;
    }
    return true;
  };
  auto everyoneKnowsEveryone = [&] {
    for (auto& s : stacks) {
      if (!knowsTheOthers(*s)) return false;
    }
    return true;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!everyoneKnowsEveryone() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto counts = [&] {
    std::string out;
    for (auto& s : stacks) {
      out += std::to_string(s->table->nodeCount()) + (knowsTheOthers(*s) ? "+ " : "- ");
    }
    size_t removed = 0;
    for (const auto& m : log.messages())
      removed += m.find("Removed dead node") != std::string::npos;
    return out + "; removed as dead: " + std::to_string(removed);
  };
  ASSERT_TRUE(everyoneKnowsEveryone()) << "entries per table: " << counts();
  for (auto& s : stacks) {
    for (const auto& node : s->table->allNodes()) {
      EXPECT_EQ(node->nodeInfo->ip, "127.0.0.1");
      EXPECT_NE(node->nodeInfo->id, s->self->id);
    }
  }

  const auto teardown = Clock::now();
  stacks.clear();  // joins every thread of every stack
  EXPECT_LT(Clock::now() - teardown, std::chrono::seconds(5));
  EXPECT_TRUE(log.messages(google::GLOG_ERROR).empty());
}

}  // namespace
