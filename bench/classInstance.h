// Fixture factories of the benchmarks. Every call builds a new, fully
// initialised subject from constants written here and hands it to the caller:
// chain records as shared pointers, everything else as an owning raw pointer.
#pragma once

#include "crypto/SKey.h"
#include "db/DBFactory.h"
#include "db/DatabasePaths.h"
#include "p2p/codec/ztTcpCodec.h"

// The private key of every key fixture, as 64 lower-case hex digits. Not zero
// and with a first byte below 0xff, so it is valid on secp256k1, P-256 and
// the SM2 curve alike.
constexpr char c_benchmarkPrivateKey[] =
    "1f2e3d4c5b6a798897a6b5c4d3e2f100112233445566778899aabbccddeeff01";

class classInstance {
 public:
  // A secp256k1 key holding c_benchmarkPrivateKey.
  static dev::crypto::SKey* skeyInstance();
  // A codec as its default constructor builds it.
  static dev::p2p::ZtTcpCodec* ztTcpCodecInstance();

  // Storage fixtures, rooted at "/tmp/tarnwick/" for a genesis hash of 28
  // zero bytes and f3 4a 38 a9, so the chain lives in /tmp/tarnwick/00000000.
  static dev::db::DatabasePaths* DatabasePathsInstance();
  // A LevelDB factory over the fixture paths; create() is not called.
  static dev::db::DBFactory* LevelDBFactoryInstance();
  // A memory factory over the fixture paths; create() is not called.
  static dev::db::DBFactory* MemoryDBFactoryInstance();
};
