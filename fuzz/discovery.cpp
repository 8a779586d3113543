// Datagrams as they arrive from anyone on the network, handed to the
// discovery handler. The node has just asked one peer for neighbours, so
// the neighbours path is open to inputs that name that peer. Invariants: a
// datagram causes at most one answer or at most sixteen pings; nothing sent
// is larger than a datagram or goes to port 0; the table gains at most the
// sender, never the own or a zero ID; no Neighbors answer goes out (a fresh
// handler has bonded with nobody); and the common header re-reads as it was
// read.
#include "p2p/discovery.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "crypto/Key.h"

namespace {

using namespace dev::p2p;

class CountingSink : public DatagramSink {
 public:
  bool send(udp_package package) override {
    ++count;
    if (package.payload.second > c_maxDatagramSize || package.port == 0) std::abort();
    if (Message(package.payload.first.get(), package.payload.second).type == NeighborsPacket) {
      std::abort();
    }
    return true;
  }
  size_t count = 0;
};

dev::utils::bytes<64> idOf(char fill) { return dev::utils::bytes<64>(std::string(128, fill)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dev::crypto::Key key;
  if (size < 1) return 0;
  // The first byte picks the source port among the peer's and two others.
  const uint16_t ports[3] = {30305, 30303, 40000};
  const uint16_t port = ports[data[0] % 3];
  const std::string payloadBytes(reinterpret_cast<const char*>(data + 1), size - 1);

  NodeInfo self(idOf('1'), "127.0.0.1", 30303, 30303);
  CountingSink sink;
  std::atomic<bool> stop{false};
  Table table(&self, {}, &sink, nullptr, &key, &stop);
  Node peer(std::make_shared<NodeInfo>(idOf('2'), "10.0.0.1", 30305, 30305));
  table.noteFindNodeSent(peer);
  Discovery handler(&self, &table, &sink);

  std::shared_ptr<unsigned char> payload(new unsigned char[payloadBytes.size()],
                                         std::default_delete<unsigned char[]>());
  std::copy(payloadBytes.begin(), payloadBytes.end(), payload.get());
  const SerializedMessage datagram{payload, static_cast<int>(payloadBytes.size())};
  handler.handle_udp_package(datagram, "10.0.0.1", port);

  if (sink.count > c_maxNeighbours) std::abort();
  for (const auto& node : table.allNodes()) {
    if (node->nodeInfo->id == self.id || node->nodeInfo->id == dev::utils::bytes<64>()) {
      std::abort();
    }
  }
  if (table.nodeCount() > 1) std::abort();

  const Message header(payload.get(), datagram.second);
  if (header.type < 0 || header.type > c_maxMessageType) std::abort();
  const SerializedMessage again = header.serialized();
  const Message reread(again.first.get(), again.second);
  if (reread.type != header.type || reread.from != header.from) std::abort();
  return 0;
}
