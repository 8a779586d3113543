// The UDP transport: one datagram socket, a receiving thread that hands
// every datagram to receiveChannel, and a sending thread that sends whatever
// is pushed onto sendChannel (send() does the push).
//
// Datagrams are at most c_maxDatagramSize bytes: larger ones are refused when
// sending (ERROR "Package Too Large, size: <n>") and dropped when received
// (the socket would have cut them short). Empty datagrams are ignored.
//
// Threads: start_receiving() starts both; stop() (also run by the
// destructor) closes both channels, wakes the receiving thread through a
// pipe, joins both threads and then closes the descriptor; it returns at once.
// Both channels are unbuffered rendezvous channels (p2p/channel.h): a push
// waits until the other side takes the value or the channel is closed.
// send(), receive() and the channels may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "p2p/channel.h"
#include "p2p/sock.h"

namespace dev {
namespace p2p {

class UDP : public sock, public DatagramSink {
 public:
  using Channel = RendezvousChannel<udp_package>;

  // A blocking datagram socket at bindAddress:port (port 0: the system
  // picks); nothing is opened until start_listening().
  UDP(const std::string& bindAddress, uint16_t port,
      std::chrono::milliseconds receiveTimeout = c_udpReceiveTimeout);
  ~UDP() override;

  // Starts the sending thread, then the receiving thread. Call once, after
  // start_listening().
  void start_receiving();
  void stop();
  // Pushes the package onto sendChannel; false when the transport has not
  // been started or stopped before the sending thread took it.
  bool send(udp_package package) override;
  // Pops the next received datagram; false once the transport has stopped.
  bool receive(udp_package& package);

  Channel receiveChannel;
  Channel sendChannel;

 private:
  void send_data_loop();
  void receive_data_loop();
  void sendOne(const udp_package& package);

  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopping{false};
  int m_wakePipe[2] = {-1, -1};
  std::thread m_sender;
  std::thread m_receiver;
};

}  // namespace p2p
}  // namespace dev
