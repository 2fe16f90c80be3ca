// How the C heap treats the memory of large Buffers once V8 frees them.
// Free of Node-API, so the native benchmark client applies the same policy.
#pragma once

#include <cstddef>

namespace pairlink {

// Buffers of at least this size switch the policy on.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{64} << 10;

// Called before `size` bytes are copied into a new Buffer. The first large
// one makes glibc keep freed memory for reuse (once per process) instead of
// returning it to the kernel after every collection.
void keepHeapForLargeBuffers(std::size_t size);

}  // namespace pairlink
