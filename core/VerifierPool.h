// A fixed set of worker threads that run a batch of independent checks (the
// signature checks of a block, a burst of pooled items) in parallel and find
// the first one, in batch order, that fails.
//
// findFirstFailure(count, check) calls check(i) for positions 0..count-1 on
// the workers and on the calling thread, and returns the smallest i whose
// check is false (count when every check passes): exactly what a loop over
// the positions that stops at the first failure returns. Positions are handed
// out in ascending chunks. Once a failure at i is known, chunks past i are
// skipped and a running chunk stops at i; chunks before i are still finished,
// because a smaller failing position may lie there.
//
// The pool owns its threads: stop() (and the destructor) wakes and joins
// them. A check that is running when stop() is called is still exact: the
// workers finish the chunk they hold and leave, and the calling thread checks
// the positions nobody took. The destructor also waits for every
// findFirstFailure call still inside the pool to return. After stop(), calls
// run wholly on the calling thread.
//
// Batches share the workers in arrival order, except that an urgent batch
// (a block on its way to the store, which the next proposer waits for) goes
// ahead of every normal one (pooled items): it is queued before them, and a
// worker busy with a normal batch turns to it when its current chunk ends.
//
// Thread safety: findFirstFailure may be called from any number of threads
// at once. check must be safe to call from several threads at once (for
// keys: hash and verifyExternal of the key in use).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dev {
namespace core {

// The most positions a worker takes at once. Small enough that a failure
// found by one thread stops the others soon, and that the last chunks of a
// batch spread over every thread.
constexpr size_t c_verifierMaxChunk = 32;

enum class BatchPriority { Normal, Urgent };

class VerifierPool {
 public:
  // The number of worker threads used when none is given: one per core.
  static size_t defaultThreads();

  // Starts `threads` workers (0: none, every batch runs on its caller).
  explicit VerifierPool(size_t threads = defaultThreads());
  ~VerifierPool();
  VerifierPool(const VerifierPool&) = delete;
  VerifierPool& operator=(const VerifierPool&) = delete;

  // The smallest position whose check is false, or count. An exception
  // thrown by a check is rethrown here (after the batch has ended), as if
  // that position had failed.
  size_t findFirstFailure(size_t count, const std::function<bool(size_t)>& check,
                          BatchPriority priority = BatchPriority::Normal);

  // Wakes and joins the workers; batches then run on their callers.
  // Idempotent.
  void stop();

  size_t threads() const { return m_threadCount; }
  // Whether stop() has begun.
  bool stopping() const { return m_stop.load(); }

 private:
  struct Batch;

  void work();
  // Checks the chunks of `batch` until none is left (or, for a worker, until
  // stop). Returns when it has no chunk in hand.
  void runChunks(Batch& batch, bool worker);
  void finishChunk(Batch& batch);
  // Takes the batch out of the queue; under m_mutex.
  void dequeueLocked(std::deque<std::shared_ptr<Batch>>::iterator it);

  const size_t m_threadCount;
  std::mutex m_mutex;
  std::condition_variable m_wake;                // workers: a batch arrived, or stop
  std::condition_variable m_finished;            // callers: a chunk of theirs ended
  std::deque<std::shared_ptr<Batch>> m_batches;  // urgent ones first
  // Urgent batches in m_batches; read without the mutex by the workers
  // between chunks.
  std::atomic<size_t> m_urgentQueued{0};
  std::atomic<bool> m_stop{false};
  size_t m_callers = 0;  // findFirstFailure calls inside the pool
  std::vector<std::thread> m_workers;
};

}  // namespace core
}  // namespace dev
