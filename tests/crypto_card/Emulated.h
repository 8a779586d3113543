// An emulated card on its own pseudo-terminal, linked in a fresh temporary
// directory, and the helpers the card tests share.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <sstream>
#include <string>

#include "tests/support/TempDir.h"
#include "tools/card_emulator/CardEmulator.h"

namespace testsupport {

constexpr char c_user[] = "admin";
constexpr char c_pin[] = "123456";

inline cardemu::Options inDirectory(cardemu::Options options, const TempDir& dir) {
  options.directory = dir.path().string();
  return options;
}

struct Emulated {
  explicit Emulated(cardemu::Options options = {})
      : emulator(inDirectory(std::move(options), dir)) {}

  TempDir dir;
  cardemu::CardEmulator emulator;
};

// What the code under test wrote on standard error since CaptureStderr, glog
// lines left out (they are checked through LogCapture).
inline std::string capturedErrors() {
  std::istringstream all(testing::internal::GetCapturedStderr());
  std::string kept;
  std::string line;
  while (std::getline(all, line)) {
    const bool logLine = line.size() > 9 &&
                         std::string("IWEF").find(line[0]) != std::string::npos &&
                         std::isdigit(static_cast<unsigned char>(line[1])) != 0;
    if (!logLine) kept += line + "\n";
  }
  return kept;
}

// Milliseconds since `start`.
inline long msSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

}  // namespace testsupport
