// Serialization benchmarks, JSON: records to their JSON values.
#include <json/json.h>

#include "bench/classInstance.h"
#include "bench/registry.h"
#include "crypto/qe_crypto_card/qe_crypto_card.h"
#include "p2p/node.h"
#include "rpc/RpcErrors.h"

namespace {

void empty_block_json(benchmark::State& state) {
  // Built once, outside the timed loop, and not empty of items: it carries ten votes, ten
  // punishments and ten transactions, so the conversion covers 30 records besides the header.
  std::shared_ptr<dev::core::Block> block = classInstance::blockInstance();
  for (auto _ : state) {
    // The value is destroyed at the end of each pass, so the timing includes freeing the JSON tree
    // as well as building it.
    Json::Value value = block->toJson();
  }
}

void transaction_json(benchmark::State& state) {
  std::shared_ptr<dev::core::Transaction> transaction =
      classInstance::transactionInstance(c_transactionData);
  for (auto _ : state) {
    Json::Value value = transaction->toJson();
  }
}

void vote_json(benchmark::State& state) {
  std::shared_ptr<dev::core::Vote> vote = classInstance::voteInstance(c_voteTextA, c_voteTextB);
  for (auto _ : state) {
    Json::Value value = vote->toJson();
  }
}

void punish_json(benchmark::State& state) {
  // Height 1 is arbitrary here; the clock is read once, so each pass converts the same record.
  std::shared_ptr<dev::core::Punish> punish = classInstance::punishInstance(1);
  for (auto _ : state) {
    Json::Value value = punish->toJson();
  }
}

}  // namespace

NODE_BENCHMARK(json, empty_block_json);
NODE_BENCHMARK(json, transaction_json);
NODE_BENCHMARK(json, vote_json);
NODE_BENCHMARK(json, punish_json);
