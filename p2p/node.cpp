/*
 * Writes a node's identity as enode text and measures how far apart two node IDs lie. Both
 * NodeInfo constructors finish by calling the URL writer, and the text form of the distance
 * converts its IDs and hands them to the byte form, so there is one distance calculation.
 */
#include "p2p/node.h"

#include "utils/utils.h"

namespace dev {
namespace p2p {

std::string NodeInfo::calculateEnodeID(const dev::utils::bytes<64>& id, const std::string& ip,
                                       uint16_t tcpPort, uint16_t udpPort) {
  std::string url;
  url.reserve(c_maxEnodeLength);
  url += "enode://";
  url += id.toString(false);
  url += '@';
  url += ip;
  url += ':';
  url += std::to_string(tcpPort);
  if (udpPort != tcpPort) {
    url += "?discport=";
    url += std::to_string(udpPort);
  }
  return url;
}

Node::Node(const std::string& enode)
    : lastSeen(std::chrono::system_clock::now()),
      liveChecks(0),
      nodeInfo(std::make_shared<NodeInfo>(enode)) {}

// Shares the given NodeInfo instead of copying it; it must not be null, because info()
// dereferences it unchecked.
Node::Node(std::shared_ptr<NodeInfo> info)
    : lastSeen(std::chrono::system_clock::now()), liveChecks(0), nodeInfo(std::move(info)) {}

std::string Node::info() const {
  return "address: " + nodeInfo->ip + ":" + std::to_string(nodeInfo->udpPort) +
         ", nodeID: " + nodeInfo->id.toString(false);
}

dev::utils::bytes<64> Node::calculateNodeID(dev::crypto::KeyFace* key) {
  return key->getPublicKey();
}

uint8_t xorChar(uint8_t a, uint8_t b) { return static_cast<uint8_t>(a ^ b); }

uint8_t xorHexChar(char a, char b) {
  return static_cast<uint8_t>(dev::utils::fromHexChar(static_cast<uint8_t>(a)) ^
                              dev::utils::fromHexChar(static_cast<uint8_t>(b)));
}

unsigned logDist(dev::crypto::KeyFace* key, const dev::utils::bytes<64>& a,
                 const dev::utils::bytes<64>& b) {
  const dev::utils::bytes<32> ha = key->hash(a.data(), a.size());
  const dev::utils::bytes<32> hb = key->hash(b.data(), b.size());
  for (unsigned i = 0; i < 32; ++i) {
    const uint8_t x = xorChar(ha[i], hb[i]);
    if (x == 0) continue;
    unsigned z = 0;
    // x is non-zero here, so the probe meets a set bit before it shifts out to 0; a zero x would
    // loop forever.
    for (uint8_t bit = 0x80; (x & bit) == 0; bit >>= 1) ++z;
    // If byte 2 is the first to differ and x is 0x14 (00010100), z is 3 and the distance is 256 -
    // (16 + 3) = 237.
    return 256 - (8 * i + z);
  }
  return 0;
}

unsigned logDist(dev::crypto::KeyFace* key, const std::string& a, const std::string& b) {
  return logDist(key, dev::utils::bytes<64>(a), dev::utils::bytes<64>(b));
}

}  // namespace p2p
}  // namespace dev
