// Enode URL texts as they arrive in datagrams and bootstrap lists. A text is
// either refused (the empty identity) or read into an identity whose
// address is dotted IPv4, whose ports are in 10..65535 and whose URL reads
// back to the same identity and text.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dev::p2p::NodeInfo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const NodeInfo info(text);
  if (info.ip.empty()) {
    if (info.id != dev::utils::bytes<64>() || info.tcpPort != 30303 || info.udpPort != 30303 ||
        info.enode != "enode://" + std::string(128, '0') + "@:30303") {
      std::abort();
    }
    return 0;
  }
  in_addr address{};
  if (inet_pton(AF_INET, info.ip.c_str(), &address) != 1) std::abort();
  if (info.tcpPort < 10 || info.udpPort < 10) std::abort();
  const NodeInfo again(info.enode);
  if (again.id != info.id || again.ip != info.ip || again.tcpPort != info.tcpPort ||
      again.udpPort != info.udpPort || again.enode != info.enode) {
    std::abort();
  }
  return 0;
}
