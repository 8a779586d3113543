// Byte arrays for large messages and frame bodies, recycled.
//
// A node sends and receives its large records (blocks) as arrays of a
// megabyte or more. Allocated afresh, each such array comes from a new
// memory mapping whose pages the kernel zeroes on first touch, and is
// unmapped again when freed; on a busy link that costs more than writing
// the bytes. Arrays of at least c_pooledMinBytes are therefore kept when
// released, up to c_poolMaxBuffers arrays and c_poolMaxBytes bytes in all, and
// handed out again for a request they fit without wasting more than half.
// Smaller arrays are plain allocations.
//
// Thread safety: any thread may take and release arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dev {
namespace p2p {

constexpr size_t c_pooledMinBytes = 64 * 1024;
constexpr size_t c_poolMaxBuffers = 8;
constexpr size_t c_poolMaxBytes = 16u << 20;

// An array of at least n bytes (contents undefined), released to the pool
// when the last owner lets go.
std::shared_ptr<uint8_t> pooledBuffer(size_t n);

// Bytes held by released arrays waiting to be reused.
size_t pooledBytes();

// Frees every kept array (memory back to the system).
void trimPooledBuffers();

}  // namespace p2p
}  // namespace dev
