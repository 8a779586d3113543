// Runs the built benchmark executable and checks what it prints and returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/classInstance.h"
#include "tests/bench/BenchmarkRun.h"

namespace {

using benchtest::lines;
using benchtest::runBenchmark;
using benchtest::RunResult;

TEST(BenchmarkDriver, UnknownFlagExitsWithStatusOneBeforeRunning) {
  // The flag is misspelt on purpose, so the driver must reject it.
  const RunResult r = runBenchmark("--benchmark_filtr=ztCodec_encode");
  EXPECT_EQ(r.status, 1);
  // Only standard output is searched. A complaint on standard error that quotes the flag is
  // discarded and cannot upset this check.
  EXPECT_EQ(r.out.find("ztCodec_encode"), std::string::npos) << r.out;
}

TEST(BenchmarkDriver, FilterRunsExactlyTheFramingBenchmark) {
  const RunResult r = runBenchmark(
      "--benchmark_filter=ztCodec_encode --benchmark_min_time=0.01 --benchmark_format=csv");
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> rows;
  for (const std::string& l : lines(r.out))
    if (l.rfind("\"", 0) == 0) rows.push_back(l.substr(0, l.find(',')));
  EXPECT_EQ(rows, std::vector<std::string>{"\"ztCodec_encode\""}) << r.out;
}

// The nineteen, in the order they register and run, whatever order the
// linker lays the group units out in.
TEST(BenchmarkDriver, RegistersTheNineteenInOrder) {
  // Listing prints one name per line and runs no benchmark, so the lines can be compared as they
  // are.
  const RunResult r = runBenchmark("--benchmark_list_tests=true");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(
      lines(r.out),
      (std::vector<std::string>{
          "ztCodec_encode",      "secp256k1_sha256",   "cryptopp_sha256",  "gmssl_sm3",
          "secp256k1_signature", "cryptopp_signature", "gmssl_signature",  "secp256k1_verify",
          "cryptopp_verify",     "gmssl_verify",       "empty_block_json", "transaction_json",
          "vote_json",           "punish_json",        "storeBlock",       "empty_block_proto",
          "transaction_proto",   "vote_proto",         "punish_proto",
      }));
}

TEST(CodecFixture, BuildsFreshDefaultCodec) {
  std::unique_ptr<dev::p2p::ZtTcpCodec> codec(classInstance::ztTcpCodecInstance());
  const uint8_t* h = codec->encode(nullptr, 13);
  // Only the first four bytes are looked at: 0x76, then the length 13 showing as 0x0D in the last
  // of them. The null payload pointer therefore plays no part in what is compared.
  EXPECT_EQ(std::vector<uint8_t>(h, h + 4), (std::vector<uint8_t>{0x76, 0x00, 0x00, 0x0D}));
  EXPECT_TRUE(codec->unpacking().empty());
  EXPECT_FALSE(codec->frameChannel.is_closed());
}

}  // namespace
