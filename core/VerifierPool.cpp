#include "core/VerifierPool.h"

#include <algorithm>

#include "utils/utils.h"

namespace dev {
namespace core {

struct VerifierPool::Batch {
  Batch(size_t count_, size_t chunk_, const std::function<bool(size_t)>& check_, bool urgent_)
      : count(count_),
        chunk(chunk_),
        chunks((count_ + chunk_ - 1) / chunk_),
        urgent(urgent_),
        check(check_),
        firstFailure(count_) {}

  bool exhausted() const { return nextChunk.load() >= chunks; }

  const size_t count;
  const size_t chunk;
  const size_t chunks;
  const bool urgent;
  const std::function<bool(size_t)>& check;
  std::atomic<size_t> nextChunk{0};
  // The smallest failing position found so far; count while none is.
  std::atomic<size_t> firstFailure;
  // Guarded by the pool's mutex.
  size_t doneChunks = 0;
  std::exception_ptr error;
  size_t errorPosition = 0;
};

size_t VerifierPool::defaultThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

VerifierPool::VerifierPool(size_t threads) : m_threadCount(threads) {
  m_workers.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    m_workers.emplace_back([this] {
      utils::setThreadName("tw-verify");
      work();
    });
}

VerifierPool::~VerifierPool() {
  stop();
  // A caller still inside findFirstFailure uses the mutex and the condition
  // variables: they must outlive it.
  std::unique_lock<std::mutex> lock(m_mutex);
  m_finished.wait(lock, [this] { return m_callers == 0; });
}

void VerifierPool::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop.store(true);
    workers.swap(m_workers);
  }
  m_wake.notify_all();
  for (std::thread& worker : workers) worker.join();
}

size_t VerifierPool::findFirstFailure(size_t count, const std::function<bool(size_t)>& check,
                                      BatchPriority priority) {
  if (count == 0) return 0;
  // Spread each batch over several chunks per thread, so that the threads
  // end together, but never more than c_verifierMaxChunk positions a chunk.
  const size_t parts = (m_threadCount + 1) * 4;
  const size_t chunk =
      std::min(c_verifierMaxChunk, std::max<size_t>(1, (count + parts - 1) / parts));
  const bool urgent = priority == BatchPriority::Urgent;
  auto batch = std::make_shared<Batch>(count, chunk, check, urgent);
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stop.load() && m_threadCount != 0) {
      if (urgent) {
        // After the urgent batches already queued, before every normal one.
        auto at = std::find_if(m_batches.begin(), m_batches.end(),
                               [](const std::shared_ptr<Batch>& b) { return !b->urgent; });
        m_batches.insert(at, batch);
        m_urgentQueued.fetch_add(1);
      } else {
        m_batches.push_back(batch);
      }
      ++m_callers;
      queued = true;
    }
  }
  if (!queued) {
    // No workers: the plain loop on this thread.
    for (size_t i = 0; i < count; ++i) {
      if (!check(i)) return i;
    }
    return count;
  }
  m_wake.notify_all();
  runChunks(*batch, false);

  std::unique_lock<std::mutex> lock(m_mutex);
  // Every chunk is taken by now; wait for the ones the workers hold.
  m_finished.wait(lock, [&] { return batch->doneChunks == batch->chunks; });
  auto it = std::find(m_batches.begin(), m_batches.end(), batch);
  if (it != m_batches.end()) dequeueLocked(it);
  --m_callers;
  const size_t result = batch->firstFailure.load();
  const std::exception_ptr error =
      batch->error && batch->errorPosition == result ? batch->error : nullptr;
  // Under the lock: once this call leaves it, a destructor waiting for the
  // last caller may free the pool.
  m_finished.notify_all();
  lock.unlock();
  if (error) std::rethrow_exception(error);
  return result;
}

void VerifierPool::work() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    std::shared_ptr<Batch> batch;
    m_wake.wait(lock, [&] {
      if (m_stop.load()) return true;
      // The front batch runs (urgent ones first); a batch whose chunks are all taken
      // leaves the queue (its caller waits for it on its own).
      while (!m_batches.empty() && m_batches.front()->exhausted()) dequeueLocked(m_batches.begin());
      if (m_batches.empty()) return false;
      batch = m_batches.front();
      return true;
    });
    if (m_stop.load()) return;
    lock.unlock();
    runChunks(*batch, true);
    batch.reset();
    lock.lock();
  }
}

void VerifierPool::dequeueLocked(std::deque<std::shared_ptr<Batch>>::iterator it) {
  if ((*it)->urgent) m_urgentQueued.fetch_sub(1);
  m_batches.erase(it);
}

void VerifierPool::runChunks(Batch& batch, bool worker) {
  for (;;) {
    if (worker && m_stop.load()) return;
    // A worker leaves a normal batch for an urgent one between chunks (the
    // caller of the normal batch goes on with it).
    if (worker && !batch.urgent && m_urgentQueued.load() != 0) return;
    const size_t c = batch.nextChunk.fetch_add(1);
    if (c >= batch.chunks) return;
    const size_t begin = c * batch.chunk;
    const size_t end = std::min(batch.count, begin + batch.chunk);
    for (size_t i = begin; i < end; ++i) {
      // Past a known failure nothing can change the answer.
      if (i >= batch.firstFailure.load()) break;
      bool passed = false;
      try {
        passed = batch.check(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!batch.error || i < batch.errorPosition) {
          batch.error = std::current_exception();
          batch.errorPosition = i;
        }
      }
      if (passed) continue;
      size_t known = batch.firstFailure.load();
      while (i < known && !batch.firstFailure.compare_exchange_weak(known, i)) {
      }
      break;
    }
    finishChunk(batch);
  }
}

void VerifierPool::finishChunk(Batch& batch) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    last = ++batch.doneChunks == batch.chunks;
  }
  if (last) m_finished.notify_all();
}

}  // namespace core
}  // namespace dev
