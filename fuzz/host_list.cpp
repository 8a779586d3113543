// Host lists as an operator may type them (`testnet --hosts`) and hosts
// files: every entry either refused with a UsageError or split into hosts
// that are non-empty, at most c_maxHostNameLength long, free of blanks at
// either end, and free of the separators (',' in a list; '#' and line breaks
// in a file). Entries are never resolved here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "node/cli/Command.h"
#include "node/cli/Testnet.h"

namespace {

void checkHosts(const std::vector<std::string>& hosts, const char* separators) {
  if (hosts.empty()) std::abort();
  for (const std::string& host : hosts) {
    if (host.empty() || host.size() > dev::cli::c_maxHostNameLength) std::abort();
    if (host.find_first_of(separators) != std::string::npos) std::abort();
    for (char end : {host.front(), host.back()}) {
      if (end == ' ' || end == '\t' || end == '\r') std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const std::vector<std::string> hosts = dev::cli::splitHostList(text);
    checkHosts(hosts, ",");
    // Joined again, the list splits into the same hosts.
    std::string joined;
    for (const std::string& host : hosts) joined += (joined.empty() ? "" : ",") + host;
    if (dev::cli::splitHostList(joined) != hosts) std::abort();
  } catch (const dev::cli::UsageError&) {
  }
  try {
    checkHosts(dev::cli::hostsFromText(text, "fuzz"), "#\n");
  } catch (const dev::cli::UsageError&) {
  }
  return 0;
}
