// A DatagramSink that keeps every datagram handed to it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "p2p/sock.h"

namespace p2ptest {

struct Sent {
  std::string bytes;
  std::string ip;
  uint16_t port;
};

class RecordingSink : public dev::p2p::DatagramSink {
 public:
  bool send(dev::p2p::udp_package package) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.push_back({std::string(reinterpret_cast<const char*>(package.payload.first.get()),
                                  static_cast<size_t>(package.payload.second)),
                      package.ip, package.port});
    return true;
  }
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Sent> m_sent;
};

// The bytes of a header-only discovery message (ping, pong, find-node, or an
// empty neighbours list) from a sender whose URL is 128..255 bytes long,
// written out field by field: type, then from with a two-byte length.
inline std::string headerOnly(int type, const std::string& from) {
  std::string out;
  out.push_back(0x08);
  out.push_back(static_cast<char>(type));
  out.push_back(0x12);
  out.push_back(static_cast<char>(0x80 | (from.size() & 0x7f)));
  out.push_back(static_cast<char>(from.size() >> 7));
  return out + from;
}

}  // namespace p2ptest
