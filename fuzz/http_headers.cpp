// Host, Content-Type and Origin header values and peer addresses as clients
// (and web pages) send them to the RPC server. hostName gives a part of the value or nothing; a
// host that hostAllowed lets through names loopback, "localhost" or the served address; a content
// type taken as JSON begins with application/json (any case, after blanks); an Origin taken as the
// server's own page is "http://" and the Host value, in any case; a peer address counts under a
// share key that is its own key again.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rpc/ConnectionTable.h"
#include "rpc/HttpServer.h"

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string name = dev::rpc::hostName(value);
  if (value.find(name) == std::string::npos) std::abort();
  const std::string served = "192.168.1.5";
  if (dev::rpc::hostAllowed(value, served)) {
    if (name.empty()) std::abort();
    if (lower(name) != "localhost" && !dev::rpc::isLoopbackAddress(name) && name != served)
      std::abort();
  }
  if (dev::rpc::hostAllowed(value, "0.0.0.0") && !dev::rpc::hostAllowed(value, "127.0.0.1"))
    std::abort();
  // The input's first half as Origin, the rest as Host.
  const std::string origin = value.substr(0, value.size() / 2);
  const std::string host = value.substr(value.size() / 2);
  if (dev::rpc::originAllowed(origin, host) &&
      (host.empty() || lower(origin) != "http://" + lower(host)))
    std::abort();
  if (dev::rpc::originAllowed("http://" + host, host) == host.empty()) std::abort();
  // A text that is no address is its own key; an address's key names the
  // address again (an IPv6 /64 by its prefix).
  const std::string key = dev::rpc::addressShareKey(value);
  if (key != value) {
    const bool prefix = key.size() > 3 && key.compare(key.size() - 3, 3, "/64") == 0;
    if (dev::rpc::addressShareKey(prefix ? key.substr(0, key.size() - 3) : key) != key)
      std::abort();
  }
  if (dev::rpc::isJsonContentType(value)) {
    const size_t start = value.find_first_not_of(" \t");
    if (start == std::string::npos || lower(value.substr(start, 16)) != "application/json")
      std::abort();
  }
  return 0;
}
