// Crypto card benchmarks: signing, verifying and hashing through the
// card-backed key against the emulated card on a pseudo-terminal, and what
// the link costs per request (the request's time less the emulator's own
// cryptography). The paced variants run the line at 115200 baud, an
// estimate of the real card's adapter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/classInstance.h"
#include "crypto/GKey.h"
#include "crypto/qe_crypto_card/qe_key.h"
#include "tools/card_emulator/CardEmulator.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const c_message = "Hello, world!";

// An emulated card with the fixture key in slot 0, and the fixture key on it
// (found through the fixture's overrides). The link prints its progress on
// standard output; that goes to /dev/null while the card is up so the report
// stays readable.
class EmulatedCardKey {
 public:
  explicit EmulatedCardKey(bool paced) {
    char pattern[] = "/tmp/card_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    directory = pattern;
    std::cout.flush();
    std::fflush(stdout);
    savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    ::close(devNull);
    cardemu::Options options;
    options.user = c_cardUser;
    options.pin = c_cardPin;
    options.directory = directory;
    options.prefix = "cardbench";
    options.paced = paced;
    emulator = std::make_unique<cardemu::CardEmulator>(options);
    emulator->preloadKey(0, dev::utils::bytes<32>(c_benchmarkPrivateKey).data());
    ::setenv(c_cardDirectoryVariable, directory.c_str(), 1);
    ::setenv(c_cardPrefixVariable, options.prefix.c_str(), 1);
    ::setenv(c_cardUserVariable, c_cardUser, 1);
    ::setenv(c_cardPinVariable, c_cardPin, 1);
    key.reset(classInstance::lkeyInstance());
  }

  ~EmulatedCardKey() {
    key.reset();
    emulator.reset();
    if (!directory.empty()) ::rmdir(directory.c_str());
    std::cout.flush();
    std::fflush(stdout);
    if (savedStdout >= 0) {
      ::dup2(savedStdout, 1);
      ::close(savedStdout);
    }
  }

  std::string directory;
  int savedStdout = -1;
  std::unique_ptr<cardemu::CardEmulator> emulator;
  std::unique_ptr<dev::crypto::LKey> key;
};

// Times `op` and reports operations per second, the requests the card
// received per operation (the link adds a resynchronisation where an answer
// could be mistaken for the one before), and the link's cost per request in
// microseconds: the mean over the run, as the card's own time is summed, and
// the median over single operations, which a busy machine's occasional long
// wait for a CPU does not move.
template <typename Op>
void runOnCard(benchmark::State& state, EmulatedCardKey& card, Op op) {
  if (!card.key || !card.key->loggedIn()) {
    state.SkipWithError("no emulated card");
    return;
  }
  std::vector<double> linkPerOp;
  const auto cryptoBefore = card.emulator->cryptoTime();
  const size_t requestsBefore = card.emulator->requests().size();
  const auto start = Clock::now();
  for (auto _ : state) {
    const auto opCrypto = card.emulator->cryptoTime();
    const auto opStart = Clock::now();
    op();
    const auto opElapsed = Clock::now() - opStart;
    // The card adds its time before it writes the answer.
    const auto opLink = opElapsed - (card.emulator->cryptoTime() - opCrypto);
    linkPerOp.push_back(std::chrono::duration<double, std::micro>(opLink).count());
  }
  const auto elapsed = Clock::now() - start;
  const auto crypto = card.emulator->cryptoTime() - cryptoBefore;
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  const double requests =
      std::max(1.0, static_cast<double>(card.emulator->requests().size() - requestsBefore) / n);
  state.counters["ops_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["requests_per_op"] = requests;
  state.counters["link_us_per_request"] =
      std::chrono::duration<double, std::micro>(elapsed - crypto).count() / (n * requests);
  state.counters["card_crypto_us"] = std::chrono::duration<double, std::micro>(crypto).count() / n;
  if (!linkPerOp.empty()) {
    const auto middle = linkPerOp.begin() + static_cast<std::ptrdiff_t>(linkPerOp.size() / 2);
    std::nth_element(linkPerOp.begin(), middle, linkPerOp.end());
    state.counters["link_us_median"] = *middle / requests;
  }
}

dev::utils::bytes<32> messageDigest() {
  return dev::crypto::GKey::sm3(reinterpret_cast<const unsigned char*>(c_message), 13);
}

void card_sign(benchmark::State& state, bool paced) {
  EmulatedCardKey card(paced);
  const auto h = messageDigest();
  runOnCard(state, card, [&] { benchmark::DoNotOptimize(card.key->sign(h)); });
}

void card_verify(benchmark::State& state, bool paced) {
  EmulatedCardKey card(paced);
  const auto h = messageDigest();
  dev::utils::bytes<64> signature;
  if (card.key) signature = card.key->sign(h);
  runOnCard(state, card, [&] {
    if (!card.key->verify(signature, h)) state.SkipWithError("verify failed");
  });
}

// Init, update and final: three requests per digest.
void card_hash(benchmark::State& state, bool paced) {
  EmulatedCardKey card(paced);
  runOnCard(state, card, [&] { benchmark::DoNotOptimize(card.key->hash(std::string(c_message))); });
}

// The link's own work per sign request, without the line: the request frame
// built, the 159-byte answer cut out of the receive ring and parsed.
void card_link_frames(benchmark::State& state) {
  const auto h = messageDigest();
  const std::vector<uint8_t> answerPayload(148, 0x5a);
  const auto answer = dev::crypto::encodeFrame(9, answerPayload.data(), answerPayload.size());
  std::vector<uint8_t> request(20 + 32, 0);
  std::copy(h.begin(), h.end(), request.begin() + 20);
  dev::crypto::qe_FrameReader reader;
  std::vector<uint8_t> frame;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dev::crypto::encodeFrame(9, request.data(), request.size()));
    reader.write(answer.data(), answer.size());
    reader.next(frame);
    const dev::crypto::qe_SerialFrame parsed(frame.data(), frame.size());
    benchmark::DoNotOptimize(parsed.payload.get());
  }
}

}  // namespace

BENCHMARK(card_link_frames);
BENCHMARK_CAPTURE(card_sign, unpaced, false)->UseRealTime();
BENCHMARK_CAPTURE(card_verify, unpaced, false)->UseRealTime();
BENCHMARK_CAPTURE(card_hash, unpaced, false)->UseRealTime();
BENCHMARK_CAPTURE(card_sign, paced_115200, true)->UseRealTime();
BENCHMARK_CAPTURE(card_verify, paced_115200, true)->UseRealTime();
BENCHMARK_CAPTURE(card_hash, paced_115200, true)->UseRealTime();
