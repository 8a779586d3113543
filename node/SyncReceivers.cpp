/*
 * Keeps one thread blocked on each of six channels, so that senders find a receiver and the node's
 * status gets its counts. start() launches the threads, whose results meet in atomic counters.
 * Closing a channel is what ends its thread, so join() returns only once all six are closed, three
 * of them by the host.
 */
#include "node/SyncReceivers.h"

#include <glog/logging.h>

#include <boost/fiber/exceptions.hpp>

namespace dev {
namespace node {

template <class Channel>
void SyncReceivers::drain(Channel& channel) {
  // value_pop(): some sync messages have no default constructor to pop into.
  // It throws once the channel is closed.
  try {
    for (;;) {
      (void)channel.value_pop();
      ++m_syncMessages;
    }
  } catch (const boost::fibers::fiber_error&) {
  }
}

void SyncReceivers::start() {
  m_threads.emplace_back([this] {
    unsigned long long index = 0;
    // Closing makes pop() return a status other than success, which ends the loop.
    while (m_chain.missingParentChannel().pop(index) == boost::fibers::channel_op_status::success) {
      ++m_missingParents;
      m_missingParentIndex = index;
      VLOG(1) << "Missing the parent of a block: index " << index << " is not stored";
    }
  });
  m_threads.emplace_back([this] { drain(m_host.inRequestSync); });
  m_threads.emplace_back([this] { drain(m_host.inResponseSync); });
  m_threads.emplace_back([this] { drain(m_host.inSyncBlocks); });
  m_threads.emplace_back([this] { drain(m_blockInvs); });
  m_threads.emplace_back([this] { drain(m_getBlocks); });
}

void SyncReceivers::close() {
  m_chain.closeMissingParentChannel();
  m_blockInvs.close();
  m_getBlocks.close();
}

void SyncReceivers::join() {
  for (std::thread& thread : m_threads)
    if (thread.joinable()) thread.join();
  m_threads.clear();
}

}  // namespace node
}  // namespace dev
