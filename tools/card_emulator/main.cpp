// card_emulator: runs an emulated crypto card until interrupted.
//
//   card_emulator [--dir DIR] [--prefix PREFIX] [--user USER] [--pin PIN]
//                 [--key HEX] [--slots N] [--paced]
//
// Without --dir a fresh directory under /tmp is made. The device path is
// printed on standard output; the PIN never is. --key preloads slot 0 with
// the SM2 key of that 64-digit private scalar.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/card_emulator/CardEmulator.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

bool parseKey(const std::string& hex, uint8_t out[32]) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
    char* end = nullptr;
    const long v = std::strtol(pair, &end, 16);
    if (end != pair + 2) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

int usage() {
  std::cerr << "usage: card_emulator [--dir DIR] [--prefix PREFIX] [--user USER] [--pin PIN]"
               " [--key HEX] [--slots N] [--paced]"
            << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  cardemu::Options options;
  std::string key;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--paced") {
      options.paced = true;
    } else if (arg == "--dir" && hasValue) {
      options.directory = argv[++i];
    } else if (arg == "--prefix" && hasValue) {
      options.prefix = argv[++i];
    } else if (arg == "--user" && hasValue) {
      options.user = argv[++i];
    } else if (arg == "--pin" && hasValue) {
      options.pin = argv[++i];
    } else if (arg == "--key" && hasValue) {
      key = argv[++i];
    } else if (arg == "--slots" && hasValue) {
      options.slots = std::strtoul(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (options.directory.empty()) {
    char pattern[] = "/tmp/card_emulator.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    options.directory = pattern;
  }
  try {
    cardemu::CardEmulator card(options);
    if (!key.empty()) {
      uint8_t scalar[32];
      if (!parseKey(key, scalar) || !card.preloadKey(0, scalar)) {
        std::cerr << "card_emulator: --key needs a valid 64-digit SM2 private key" << std::endl;
        return 2;
      }
    }
    std::cout << "directory " << options.directory << "\nprefix " << options.prefix << "\ndevice "
              << card.devicePath() << " -> " << card.slavePath() << "\nuser " << options.user
              << std::endl;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    while (!g_stop) ::pause();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
