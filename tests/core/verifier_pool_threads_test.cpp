// The verifier pool: the first failing position in batch order whatever the
// number of threads, exceptions, batches from several callers at once, and
// stopping or destroying the pool while a batch runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/VerifierPool.h"

namespace {

using dev::core::BatchPriority;
using dev::core::VerifierPool;

// Every wait in these tests gives up after this long.
constexpr auto c_patience = std::chrono::seconds(20);

// Counts the checks of each position; fails the positions in `failing`.
struct Recorder {
  Recorder(size_t count, std::set<size_t> failing_)
      : runs(new std::atomic<int>[count]), failing(std::move(failing_)) {
    for (size_t i = 0; i < count; ++i) runs[i] = 0;
  }
  bool operator()(size_t i) {
    ++runs[i];
    return failing.count(i) == 0;
  }
  std::unique_ptr<std::atomic<int>[]> runs;
  const std::set<size_t> failing;
};

TEST(VerifierPool, FindsTheFirstFailureInBatchOrder) {
  struct Case {
    size_t count;
    std::set<size_t> failing;
    size_t first;
  };
  const Case cases[] = {
      {0, {}, 0},
      {1, {}, 1},
      {1, {0}, 0},
      {1000, {}, 1000},
      {1000, {0}, 0},
      {1000, {500}, 500},
      {1000, {999}, 999},
      {1000, {3, 900}, 3},
      {1000, {998, 999}, 998},
      {1000, {31, 32, 33}, 31},  // around a chunk's edge
      {5, {4}, 4},
  };
  for (size_t threads : {0, 1, 2, 4}) {
    VerifierPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (const Case& c : cases) {
      Recorder record(c.count, c.failing);
      EXPECT_EQ(pool.findFirstFailure(c.count, std::ref(record)), c.first)
          << c.count << " positions, " << threads << " threads";
      // Every position before the first failure is checked once; none twice.
      for (size_t i = 0; i < c.count; ++i) {
        if (i <= c.first) {
          EXPECT_EQ(record.runs[i].load(), 1) << i;
        } else {
          EXPECT_LE(record.runs[i].load(), 1) << i;
        }
      }
    }
  }
}

TEST(VerifierPool, AgreesWithTheSerialLoopOnRandomFailures) {
  VerifierPool pool(3);
  std::mt19937 random(20260101);
  for (int round = 0; round < 200; ++round) {
    const size_t count = 1 + random() % 700;
    std::set<size_t> failing;
    const size_t failures = random() % 4;
    for (size_t f = 0; f < failures; ++f) failing.insert(random() % count);
    const size_t expected = failing.empty() ? count : *failing.begin();
    Recorder record(count, failing);
    EXPECT_EQ(pool.findFirstFailure(count, std::ref(record)), expected) << round;
  }
}

TEST(VerifierPool, RethrowsTheExceptionOfTheFirstFailure) {
  VerifierPool pool(2);
  auto throwsAt = [](size_t at, size_t falseAt) {
    return [at, falseAt](size_t i) -> bool {
      if (i == at) throw std::runtime_error("check " + std::to_string(i));
      return i != falseAt;
    };
  };
  try {
    (void)pool.findFirstFailure(1000, throwsAt(700, 1000));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "check 700");
  }
  // A failure before the throwing position is the answer, without a throw.
  EXPECT_EQ(pool.findFirstFailure(1000, throwsAt(700, 300)), 300u);
}

TEST(VerifierPool, SeveralCallersShareThePool) {
  VerifierPool pool(2);
  std::vector<std::thread> callers;
  std::vector<size_t> answers(4, 0);
  for (size_t c = 0; c < answers.size(); ++c) {
    callers.emplace_back([&pool, &answers, c] {
      for (int round = 0; round < 20; ++round) {
        const size_t failing = 100 * c + static_cast<size_t>(round);
        answers[c] = pool.findFirstFailure(800, [failing](size_t i) { return i != failing; });
        if (answers[c] != failing) return;
      }
    });
  }
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < answers.size(); ++c) EXPECT_EQ(answers[c], 100 * c + 19) << c;
}

// A batch whose check at one position waits until the test lets it go, so
// that the pool can be stopped (or destroyed) while the batch runs.
class HeldBatch {
 public:
  HeldBatch(size_t count, size_t holdAt, size_t failAt)
      : m_runs(new std::atomic<int>[count]), m_count(count), m_holdAt(holdAt), m_failAt(failAt) {
    for (size_t i = 0; i < count; ++i) m_runs[i] = 0;
  }

  bool check(size_t i) {
    ++m_runs[i];
    if (i == m_holdAt) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_held = true;
      m_changed.notify_all();
      if (!m_changed.wait_for(lock, c_patience, [this] { return m_released; })) m_timedOut = true;
    }
    return i != m_failAt;
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, c_patience, [this] { return m_held; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  // Each position up to `last` checked once, none after it more than once.
  void expectCheckedThrough(size_t last) const {
    for (size_t i = 0; i < m_count; ++i) {
      if (i <= last) {
        EXPECT_EQ(m_runs[i].load(), 1) << i;
      } else {
        EXPECT_LE(m_runs[i].load(), 1) << i;
      }
    }
    EXPECT_FALSE(m_timedOut);
  }

 private:
  std::unique_ptr<std::atomic<int>[]> m_runs;
  const size_t m_count, m_holdAt, m_failAt;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false, m_released = false, m_timedOut = false;
};

// Waits (bounded) until `done` holds.
template <class Predicate>
bool eventually(Predicate done) {
  const auto until = std::chrono::steady_clock::now() + c_patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// An urgent batch queued while a long normal batch runs gets the worker at
// its next chunk: the worker runs urgent positions while most of the normal
// batch is still unchecked (in arrival order it would take the urgent batch
// only once every chunk of the normal one was taken). Both answers stay exact.
TEST(VerifierPool, AnUrgentBatchGetsTheWorkersBeforeAQueuedNormalOne) {
  constexpr size_t c_normal = 2000;
  constexpr size_t c_urgent = 400;
  VerifierPool pool(1);
  std::atomic<size_t> normalDone{0};
  // Normal positions checked when the worker first ran an urgent one.
  std::atomic<size_t> normalDoneAtSwitch{c_normal};
  std::atomic<std::thread::id> urgentCaller{};
  auto slow = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
  size_t normalAnswer = 0;
  std::thread normalCaller([&] {
    normalAnswer = pool.findFirstFailure(c_normal, [&](size_t i) {
      slow();
      ++normalDone;
      return i != 1500;
    });
  });
  ASSERT_TRUE(eventually([&] { return normalDone.load() >= 20; }));
  size_t urgentAnswer = 0;
  std::thread urgentThread([&] {
    urgentCaller = std::this_thread::get_id();
    urgentAnswer = pool.findFirstFailure(
        c_urgent,
        [&](size_t i) {
          if (std::this_thread::get_id() != urgentCaller.load()) {
            size_t none = c_normal;
            normalDoneAtSwitch.compare_exchange_strong(none, normalDone.load());
          }
          slow();
          return i != 300;
        },
        BatchPriority::Urgent);
  });
  urgentThread.join();
  normalCaller.join();
  EXPECT_EQ(300u, urgentAnswer);
  EXPECT_EQ(1500u, normalAnswer);
  EXPECT_LT(normalDoneAtSwitch.load(), c_normal / 2);
}

TEST(VerifierPool, StoppingWhileABatchRunsKeepsItsAnswer) {
  for (size_t failAt : {size_t{700}, size_t{1000}}) {
    VerifierPool pool(2);
    HeldBatch batch(1000, 40, failAt);
    size_t answer = 0;
    std::thread caller(
        [&] { answer = pool.findFirstFailure(1000, [&](size_t i) { return batch.check(i); }); });
    ASSERT_TRUE(batch.waitHeld());
    std::thread stopper([&] { pool.stop(); });
    // Let the held check go once stop has begun: the workers leave after
    // their chunk, and the caller checks what nobody took.
    ASSERT_TRUE(eventually([&] { return pool.stopping(); }));
    batch.release();
    stopper.join();
    caller.join();
    EXPECT_EQ(answer, failAt);
    batch.expectCheckedThrough(failAt == 1000 ? 999 : failAt);
    // A stopped pool still answers, on the caller's thread.
    EXPECT_EQ(pool.findFirstFailure(10, [](size_t i) { return i != 7; }), 7u);
  }
}

TEST(VerifierPool, DestroyingWhileABatchRunsWaitsForIt) {
  auto pool = std::make_unique<VerifierPool>(2);
  HeldBatch batch(1000, 40, 600);
  size_t answer = 0;
  std::thread caller([&, p = pool.get()] {
    answer = p->findFirstFailure(1000, [&](size_t i) { return batch.check(i); });
  });
  ASSERT_TRUE(batch.waitHeld());
  VerifierPool* const raw = pool.get();
  std::thread destroyer([&] { pool.reset(); });
  ASSERT_TRUE(eventually([&] { return raw->stopping(); }));
  batch.release();
  destroyer.join();
  caller.join();
  EXPECT_EQ(answer, 600u);
  batch.expectCheckedThrough(600);
}

}  // namespace
