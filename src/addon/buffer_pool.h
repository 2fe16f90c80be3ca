// Small message bodies carved out of a shared slab, as Node's own
// Buffer.allocUnsafe serves small sizes: the common case allocates no
// backing store of its own. JavaScript thread only.
#pragma once

#include "addon/addon_error.h"

#include <node_api.h>

#include <cstddef>
#include <cstdint>

namespace pairlink {

class BufferPool {
 public:
  // Chosen by measurement (docs/performance.md): up to 2 KiB a view costs
  // clearly less than a Buffer of its own; at 4 KiB making and zeroing a
  // slab for every sixteen bodies ate the gain.
  static constexpr std::size_t kSlabBytes = std::size_t{64} << 10;
  static constexpr std::size_t kMaxPooledBytes = std::size_t{2} << 10;

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Takes this environment's Buffer.from. Without it (a failure here) every
  // body gets a Buffer of its own.
  void start(napi_env env);
  // Drops the references; the instance data's finalizer calls it.
  void release(napi_env env);

  // A Buffer holding a copy of `size` bytes: a view on the current slab up
  // to kMaxPooledBytes, a Buffer of its own above that.
  Result<napi_value> copy(napi_env env, const void* bytes, std::size_t size);

 private:
  // Where `size` bytes go in the current slab, starting a new slab when
  // they do not fit or when a script detached the current one.
  Result<std::size_t> reserve(napi_env env, napi_value& slab, std::size_t size);

  napi_ref bufferFrom_ = nullptr;  // Buffer.from, called as Buffer.from(slab, offset, length)
  napi_ref slab_ = nullptr;        // the slab being filled: an ArrayBuffer of kSlabBytes
  std::uint8_t* slabBytes_ = nullptr;
  std::size_t used_ = 0;
};

}  // namespace pairlink
