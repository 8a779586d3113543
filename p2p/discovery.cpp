#include "p2p/discovery.h"

#include <algorithm>
#include <vector>

namespace dev {
namespace p2p {

Discovery::Discovery(const NodeInfo* selfInfo, Table* table, DatagramSink* sink)
    : m_selfInfo(selfInfo), m_table(table), m_sink(sink) {}

Discovery::~Discovery() { stop_handling(); }

void Discovery::start_handling(UDP* udp) {
  if (m_handler.joinable()) return;
  m_handler = std::thread([this, udp] {
    udp_package package;
    while (udp->receive(package)) {
      handle_udp_package(package.payload, package.ip, package.port);
    }
  });
}

void Discovery::stop_handling() {
  if (m_handler.joinable()) m_handler.join();
}

void Discovery::reply(const MessageInterface& message, const std::string& ip, int port) {
  m_sink->send(udp_package{message.serialized(), ip, static_cast<uint16_t>(port)});
}

void Discovery::handle_udp_package(const SerializedMessage& payload, const std::string& ip,
                                   int port) {
  const Message header(payload.first.get(), payload.second);
  if (header.type < PingPacket || header.type > NeighborsPacket) return;

  auto info = std::make_shared<NodeInfo>(header.from);
  if (info->udpPort != port || info->id == dev::utils::bytes<64>()) return;
  // Answers and the table use the address the datagram came from; the URL
  // keeps what the sender advertises.
  info->ip = ip;
  auto sender = std::make_shared<Node>(info);

  switch (header.type) {
    case PingPacket:
      m_table->addSeenNode(sender, true);
      reply(PongMsg(PongPacket, m_selfInfo->enode), ip, port);
      break;
    case PongPacket:
      m_table->addSeenNode(sender, true);
      break;
    case FindnodePacket:
      reply(NeighborsMsg(NeighborsPacket, m_selfInfo->enode, m_table->findClosestNodes(info->id)),
            ip, port);
      break;
    case NeighborsPacket:
      onNeighbors(payload, *sender, ip, port);
      break;
    default:
      break;
  }
}

void Discovery::onNeighbors(const SerializedMessage& payload, const Node& sender,
                            const std::string& ip, int port) {
  if (!m_table->acceptNeighbours(sender.nodeInfo->id, ip, static_cast<uint16_t>(port))) return;
  const NeighborsMsg list(payload.first.get(), payload.second);
  const size_t count = std::min(list.neighbors.size(), c_maxNeighbours);

  SerializedMessage ping;
  std::vector<dev::utils::bytes<64>> pinged;
  const dev::utils::bytes<64> zero;
  for (size_t i = 0; i < count; ++i) {
    const NodeInfo neighbour(list.neighbors[i]);
    const auto& id = neighbour.id;
    if (id == zero || id == m_selfInfo->id) continue;
    if (std::find(pinged.begin(), pinged.end(), id) != pinged.end()) continue;
    Bucket* b = m_table->bucket(id);
    {
      std::lock_guard<std::mutex> lock(b->entriesMutex);
      if (b->entriesContainNode(id) >= 0) continue;
    }
    if (!ping.first) ping = PingMsg(PingPacket, m_selfInfo->enode).serialized();
    pinged.push_back(id);
    m_sink->send(udp_package{ping, neighbour.ip, neighbour.udpPort});
  }
}

DiscoveryStack::DiscoveryStack(const dev::utils::bytes<64>& id, const std::string& bindAddress,
                               const std::vector<std::string>& bootstrap, dev::crypto::KeyFace* key,
                               TableOptions options)
    : udp(bindAddress, 0) {
  udp.start_listening();
  self = std::make_unique<NodeInfo>(id, bindAddress, udp.port(), udp.port());
  table =
      std::make_unique<Table>(self.get(), bootstrap, &udp, nullptr, key, &stop, std::move(options));
  discovery = std::make_unique<Discovery>(self.get(), table.get(), &udp);
}

DiscoveryStack::~DiscoveryStack() {
  stop = true;
  table->stop();
  udp.stop();  // closes the channels, which ends the handler thread
  discovery->stop_handling();
}

void DiscoveryStack::start() {
  udp.start_receiving();
  discovery->start_handling(&udp);
  table->start_work();
}

}  // namespace p2p
}  // namespace dev
