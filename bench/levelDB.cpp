// Storage benchmark: the raw write of one block into the LevelDB blocks store,
// under the ledger's key for it.
#include <memory>
#include <string>

#include "bench/classInstance.h"
#include "bench/registry.h"
#include "core/ledger.h"
#include "crypto/qe_crypto_card/qe_crypto_card.h"
#include "p2p/node.h"
#include "rpc/RpcErrors.h"

namespace {

void storeBlock(benchmark::State& state) {
  std::shared_ptr<dev::core::Block> block = classInstance::blockInstance();
  const std::string key = dev::core::c_blockHashPrefix + block->header->getHash().toString(false);
  const std::unique_ptr<BlockProto> message(block->toProto(true));
  const std::string value = message->SerializeAsString();
  std::unique_ptr<dev::db::DBFactory> factory(classInstance::LevelDBFactoryInstance());
  factory->create();
  dev::db::DatabaseFace* blocks = factory->blocksDB.get();
  for (auto _ : state) {
    blocks->insert(key, value);
  }
  factory.reset();
  block.reset();
}

}  // namespace

NODE_BENCHMARK(levelDB, storeBlock);
