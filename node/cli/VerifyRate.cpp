/*
 * Measures by doing: one thread verifies prepared signatures in batches until the time is up, then
 * divides the checks made by the time really taken. Key creation, hashing and signing happen
 * before the clock starts, so they do not lower the rate.
 */
#include "node/cli/VerifyRate.h"

#include <iostream>
#include <vector>

#include "crypto/SKey.h"
#include "node/cli/Command.h"

namespace po = boost::program_options;
using Clock = std::chrono::steady_clock;

namespace dev {
namespace cli {

namespace {
// Distinct signed digests cycled through, so that no check repeats the last.
constexpr size_t c_verifySamples = 64;
constexpr int64_t c_maxVerifySeconds = 600;
}  // namespace

double measureVerifyRate(std::chrono::milliseconds duration) {
  dev::crypto::SKey signer;
  signer.randomInit();
  std::vector<dev::utils::bytes<32>> digests;
  std::vector<dev::utils::bytes<64>> signatures;
  for (size_t i = 0; i < c_verifySamples; ++i) {
    // The bytes of the counter are the message, which makes each digest differ from the others.
    digests.push_back(
        dev::crypto::SKey::sha256(reinterpret_cast<const unsigned char*>(&i), sizeof(i)));
    signatures.push_back(signer.sign(digests.back()));
  }
  dev::crypto::SKey verifier;
  const dev::utils::bytes<64> publicKey = signer.getPublicKey();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + duration;
  uint64_t checks = 0;
  Clock::time_point now = start;
  // The clock is read once per batch of 64, which keeps its cost out of the rate but lets the last
  // batch overrun. Dividing by the actual end corrects for that: 300 batches in 2.01 s are 19200
  // checks, about 9552 per second.
  while (now < end) {
    for (size_t i = 0; i < c_verifySamples; ++i) {
      if (!verifier.verifyExternal(signatures[i], digests[i], publicKey)) {
        throw std::runtime_error("a valid signature failed to verify");
      }
    }
    checks += c_verifySamples;
    now = Clock::now();
  }
  return static_cast<double>(checks) / std::chrono::duration<double>(now - start).count();
}

int verifyRateCommand(int argc, const char* const* argv) {
  po::options_description options("verify-rate options");
  options.add_options()("seconds", po::value<int64_t>()->default_value(2),
                        "length of the measurement");
  po::variables_map values;
  if (!parseFlags(argc, argv, "tarnwick verify-rate [--seconds S]", options, values)) {
    return c_exitOk;
  }
  const int64_t seconds =
      checkRange("seconds", values["seconds"].as<int64_t>(), 1, c_maxVerifySeconds);
  std::cout << static_cast<uint64_t>(measureVerifyRate(std::chrono::seconds(seconds))) << "\n";
  return c_exitOk;
}

}  // namespace cli
}  // namespace dev
