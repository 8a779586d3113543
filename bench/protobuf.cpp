// Serialization benchmarks, protocol buffers: records to their sealed
// messages. Each message is released in the iteration that built it.
#include "bench/classInstance.h"
#include "bench/registry.h"
#include "crypto/qe_crypto_card/qe_crypto_card.h"
#include "p2p/node.h"
#include "rpc/RpcErrors.h"

namespace {

void empty_block_proto(benchmark::State& state) {
  std::shared_ptr<dev::core::Block> block = classInstance::blockInstance();
  for (auto _ : state) {
    // toProto returns a raw message that the caller owns, and the delete sits inside the loop, so
    // the figure covers both building and freeing it. The stored hash and signature are only
    // copied: no digest or signing is timed.
    delete block->toProto(true);
  }
}

void transaction_proto(benchmark::State& state) {
  std::shared_ptr<dev::core::Transaction> transaction =
      classInstance::transactionInstance(c_transactionData);
  for (auto _ : state) {
    delete transaction->toProto(true);
  }
}

void vote_proto(benchmark::State& state) {
  std::shared_ptr<dev::core::Vote> vote = classInstance::voteInstance(c_voteTextA, c_voteTextB);
  for (auto _ : state) {
    delete vote->toProto(true);
  }
}

void punish_proto(benchmark::State& state) {
  std::shared_ptr<dev::core::Punish> punish = classInstance::punishInstance(1);
  for (auto _ : state) {
    delete punish->toProto(true);
  }
}

}  // namespace

// The macro turns the function's name into the reported benchmark name, so renaming a function
// renames its row; the order of these lines is the order of the rows.
NODE_BENCHMARK(protobuf, empty_block_proto);
NODE_BENCHMARK(protobuf, transaction_proto);
NODE_BENCHMARK(protobuf, vote_proto);
NODE_BENCHMARK(protobuf, punish_proto);
