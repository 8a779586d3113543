// Fixture factories of the benchmarks. Every call builds a new, fully
// initialised subject from constants written here and hands it to the caller:
// chain records as shared pointers, everything else as an owning raw pointer.
#pragma once

#include "p2p/codec/ztTcpCodec.h"

class classInstance {
 public:
  // A codec as its default constructor builds it.
  static dev::p2p::ZtTcpCodec* ztTcpCodecInstance();
};
