/*
 * Moves datagrams between one IPv4 socket and two rendezvous channels, with one thread per
 * direction. An outgoing package goes from send() through sendChannel to the sending thread, which
 * makes one sendto() call for it; an incoming one is read into a stack buffer, copied to the heap
 * and handed over through receiveChannel to whoever calls receive(). The two threads block in
 * different places, so stop() needs both the closed channels and the pipe to get them out.
 */
#include "p2p/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/LogLimiter.h"
#include "utils/utils.h"

namespace dev {
namespace p2p {

UDP::UDP(const std::string& bindAddress, uint16_t port, std::chrono::milliseconds receiveTimeout)
    : sock(c_datagramSocket, bindAddress, port, true, receiveTimeout) {}

UDP::~UDP() { stop(); }

void UDP::start_receiving() {
  // The pipe has to exist before the receiving thread starts, because that thread copies the read
  // end into its poll set once.
  if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    LOG(FATAL) << "Create UDP wake-up pipe error: " << errnoText(errno);
  }
  // Set before the sending thread runs; a send() in between just waits in push() until that thread
  // pops.
  m_started = true;
  m_sender = std::thread([this] {
    dev::utils::setThreadName("tw-udp-send");
    send_data_loop();
  });
  m_receiver = std::thread([this] {
    dev::utils::setThreadName("tw-udp-recv");
    receive_data_loop();
  });
}

void UDP::stop() {
  // Only the first call signals and closes; a later one, such as the destructor's after an
  // explicit stop(), finds the threads already joined and the pipe ends at -1.
  if (!m_stopping.exchange(true)) {
    if (m_wakePipe[1] >= 0) {
      const char wake = 1;
      (void)!::write(m_wakePipe[1], &wake, 1);
    }
    // Closing must come before the joins: either thread may be blocked on its channel, where the
    // pipe cannot reach it.
    receiveChannel.close();
    sendChannel.close();
  }
  if (m_receiver.joinable()) m_receiver.join();
  if (m_sender.joinable()) m_sender.join();
  for (int& end : m_wakePipe) {
    if (end >= 0) {
      ::close(end);
      end = -1;
    }
  }
  // Closed after the joins, so neither thread can use a descriptor number that the system has
  // since given to something else.
  close_fd();
}

bool UDP::send(udp_package package) {
  // Without a sending thread nobody would take the value, and the push would wait until the
  // channel is closed.
  if (!m_started.load() || m_stopping.load()) return false;
  return sendChannel.push(std::move(package)) == boost::fibers::channel_op_status::success;
}

bool UDP::receive(udp_package& package) {
  if (receiveChannel.pop(package) != boost::fibers::channel_op_status::success) return false;
  return true;
}

void UDP::send_data_loop() {
  udp_package package;
  while (sendChannel.pop(package) == boost::fibers::channel_op_status::success) {
    sendOne(package);
  }
}

void UDP::sendOne(const udp_package& package) {
  const int length = package.payload.second;
  if (length > c_maxDatagramSize) {
    LOG(ERROR) << "Package Too Large, size: " << length;
    return;
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(package.port);
  ssize_t sent = -1;
  int error = EINVAL;
  // Text that is not a dotted IPv4 address skips sendto() and reaches the failure branch with the
  // preset -1 and EINVAL.
  if (inet_pton(AF_INET, package.ip.c_str(), &destination.sin_addr) == 1) {
    sent = ::sendto(fd, package.payload.first.get(), static_cast<size_t>(length < 0 ? 0 : length),
                    0, reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
    error = errno;
  }
  if (sent <= 0) {
    // Destinations come from what peers send (neighbour lists, sources).
    LOG_LIMITED_FROM(ERROR, "udp send failure", package.ip)
        << "udp fd: " << fd << ",发送失败，错误原因：" << errnoText(error)
        << ", addr: " << package.ip << ":" << package.port;
    std::printf("Unreadable address: %X\n", destination.sin_addr.s_addr);
    std::fflush(stdout);
  }
}

void UDP::receive_data_loop() {
  unsigned char buffer[c_maxDatagramSize];
  pollfd watched[2] = {{fd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
  while (!m_stopping.load()) {
    watched[0].revents = watched[1].revents = 0;
    // No timeout, so on a quiet socket only the pipe ends the wait. Its byte is never read, which
    // keeps that end readable.
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LOG(ERROR) << "udp fd: " << fd << ", poll failed: " << errnoText(errno);
      return;
    }
    if (watched[1].revents != 0 || m_stopping.load()) return;
    // POLLERR goes on to recvfrom(), which collects the pending socket error; left there, it would
    // make the next poll() return at once.
    if ((watched[0].revents & (POLLIN | POLLERR)) == 0) continue;

    sockaddr_in source{};
    socklen_t sourceLength = sizeof(source);
    // MSG_TRUNC makes recvfrom() return the datagram's real length even if the buffer cut it,
    // which is how the check below spots oversized ones. MSG_DONTWAIT covers a datagram that
    // poll() reported but the kernel then discarded.
    const ssize_t received = ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&source), &sourceLength);
    // Errors (EINTR, EAGAIN, a refused earlier send), empty datagrams and
    // datagrams longer than the buffer are all skipped.
    if (received <= 0 || received > c_maxDatagramSize) continue;

    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &source.sin_addr, ip, sizeof(ip));
    udp_package package;
    package.payload.first = std::shared_ptr<unsigned char>(new unsigned char[received],
                                                           std::default_delete<unsigned char[]>());
    std::memcpy(package.payload.first.get(), buffer, static_cast<size_t>(received));
    package.payload.second = static_cast<int>(received);
    package.ip = ip;
    package.port = ntohs(source.sin_port);
    // Waits for a consumer; meanwhile further datagrams queue in the kernel's socket buffer.
    if (receiveChannel.push(std::move(package)) != boost::fibers::channel_op_status::success) {
      return;  // closed: the transport is stopping
    }
  }
}

}  // namespace p2p
}  // namespace dev
