#include "bench/classInstance.h"

#include <memory>

dev::crypto::SKey* classInstance::skeyInstance() {
  auto* key = new dev::crypto::SKey();
  key->setPrivateKey(dev::utils::bytes<32>(c_benchmarkPrivateKey));
  return key;
}

dev::p2p::ZtTcpCodec* classInstance::ztTcpCodecInstance() { return new dev::p2p::ZtTcpCodec(); }

dev::db::DatabasePaths* classInstance::DatabasePathsInstance() {
  return new dev::db::DatabasePaths("/tmp/tarnwick/", dev::utils::bytes<32>("f34a38a9"));
}

namespace {

dev::db::DBFactory* factoryOverFixturePaths(dev::db::DatabaseKind kind) {
  std::unique_ptr<dev::db::DatabasePaths> paths(classInstance::DatabasePathsInstance());
  return new dev::db::DBFactory(kind, *paths);
}

}  // namespace

dev::db::DBFactory* classInstance::LevelDBFactoryInstance() {
  return factoryOverFixturePaths(dev::db::DatabaseKind::LevelDB);
}

dev::db::DBFactory* classInstance::MemoryDBFactoryInstance() {
  return factoryOverFixturePaths(dev::db::DatabaseKind::MemoryDB);
}
