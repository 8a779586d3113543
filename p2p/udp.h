// The UDP transport: one datagram socket, a receiving thread that hands
// every datagram to receiveChannel, and a sending thread that sends whatever
// is pushed onto sendChannel (send() does the push).
//
// Datagrams are at most c_maxDatagramSize bytes: larger ones are refused when
// sending (ERROR "Package Too Large, size: <n>") and dropped when received
// (the socket would have cut them short). Empty datagrams are ignored.
//
// Threads: start_receiving() starts both; stop() (also run by the
// destructor) wakes and joins them, closes both channels and then the
// descriptor, and returns within one short poll interval. Both channels are
// unbuffered: a push waits until the other side takes the value, and gives up
// when the transport stops. send() and the channels may be used from any
// thread.
#pragma once

#include <atomic>
#include <boost/fiber/unbuffered_channel.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "p2p/sock.h"

namespace dev {
namespace p2p {

// How long a blocked channel push waits before it looks at the stop flag
// again.
constexpr std::chrono::milliseconds c_channelRetry{50};

class UDP : public sock, public DatagramSink {
 public:
  using Channel = boost::fibers::unbuffered_channel<udp_package>;

  // A blocking datagram socket at bindAddress:port (port 0: the system
  // picks); nothing is opened until start_listening().
  UDP(const std::string& bindAddress, uint16_t port,
      std::chrono::milliseconds receiveTimeout = c_udpReceiveTimeout);
  ~UDP() override;

  // Starts the sending thread, then the receiving thread. Call once, after
  // start_listening().
  void start_receiving();
  void stop();
  // Pushes the package onto sendChannel; false when the transport stopped
  // before the sending thread took it.
  bool send(udp_package package) override;

  Channel receiveChannel;
  Channel sendChannel;

 private:
  void send_data_loop();
  void receive_data_loop();
  void sendOne(const udp_package& package);

  std::atomic<bool> stopping_{false};
  int wakePipe_[2] = {-1, -1};
  std::thread sender_;
  std::thread receiver_;
};

}  // namespace p2p
}  // namespace dev
