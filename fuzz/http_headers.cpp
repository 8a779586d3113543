// Host and Content-Type header values as clients (and web pages) send them
// to the RPC server. hostName gives a part of the value or nothing; a host
// that hostAllowed lets through names loopback, "localhost" or the served
// address; a content type taken as JSON begins with application/json (any
// case, after blanks).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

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
  if (dev::rpc::isJsonContentType(value)) {
    const size_t start = value.find_first_not_of(" \t");
    if (start == std::string::npos || lower(value.substr(start, 16)) != "application/json")
      std::abort();
  }
  return 0;
}
