// Runs on the JavaScript thread only: the slab is a JavaScript object, and
// bodies that receive threads took are copied into it here, on delivery.
#include "addon/buffer_pool.h"

#include <array>
#include <cstring>

namespace pairlink {

namespace {

constexpr std::string_view kCreateFailed = "Failed to create napi buffer";

// Views start on 8-byte boundaries, as in Node's own pool, so a view's
// `byteOffset` suits any TypedArray over its bytes.
constexpr std::size_t alignUp(std::size_t offset) { return (offset + 7) & ~std::size_t{7}; }

Result<napi_value> ownBuffer(napi_env env, const void* bytes, std::size_t size) {
  napi_value buffer = nullptr;
  PAIRLINK_TRY(check(napi_create_buffer_copy(env, size, bytes, nullptr, &buffer), kCreateFailed));
  return buffer;
}

}  // namespace

void BufferPool::start(napi_env env) {
  // Buffer as the constructor of a Buffer's prototype: the class of this
  // environment, whatever a script named `Buffer` on its global.
  napi_value sample = nullptr;
  napi_value prototype = nullptr;
  napi_value cls = nullptr;
  napi_value from = nullptr;
  if (napi_create_buffer(env, 0, nullptr, &sample) != napi_ok ||
      napi_get_prototype(env, sample, &prototype) != napi_ok ||
      napi_get_named_property(env, prototype, "constructor", &cls) != napi_ok ||
      napi_get_named_property(env, cls, "from", &from) != napi_ok) {
    return;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, from, &type) != napi_ok || type != napi_function) return;
  if (napi_create_reference(env, from, 1, &bufferFrom_) != napi_ok) bufferFrom_ = nullptr;
}

void BufferPool::release(napi_env env) {
  // Teardown: nothing could report a failed delete.
  for (napi_ref* ref : {&bufferFrom_, &slab_}) {
    if (*ref != nullptr) napi_delete_reference(env, *ref);
    *ref = nullptr;
  }
  slabBytes_ = nullptr;
}

Result<std::size_t> BufferPool::reserve(napi_env env, napi_value& slab, std::size_t size) {
  std::size_t offset = alignUp(used_);
  if (slab_ != nullptr) {
    PAIRLINK_TRY(check(napi_get_reference_value(env, slab_, &slab), kCreateFailed));
    // A script may have detached the slab through a view's `.buffer`: its
    // memory is no longer this pool's to write.
    bool detached = false;
    PAIRLINK_TRY(check(napi_is_detached_arraybuffer(env, slab, &detached), kCreateFailed));
    if (!detached && offset + size <= kSlabBytes) return offset;
  }
  void* bytes = nullptr;
  napi_value fresh = nullptr;
  napi_ref held = nullptr;
  PAIRLINK_TRY(check(napi_create_arraybuffer(env, kSlabBytes, &bytes, &fresh), kCreateFailed));
  PAIRLINK_TRY(check(napi_create_reference(env, fresh, 1, &held), kCreateFailed));
  // The views on the old slab keep it alive; the pool lets go of it.
  if (slab_ != nullptr) napi_delete_reference(env, slab_);
  slab_ = held;
  slabBytes_ = static_cast<std::uint8_t*>(bytes);
  slab = fresh;
  return 0;
}

Result<napi_value> BufferPool::copy(napi_env env, const void* bytes, std::size_t size) {
  if (size > kMaxPooledBytes || bufferFrom_ == nullptr) return ownBuffer(env, bytes, size);
  napi_value slab = nullptr;
  PAIRLINK_ASSIGN_OR_RETURN(const std::size_t offset, reserve(env, slab, size));
  if (size != 0) std::memcpy(slabBytes_ + offset, bytes, size);
  used_ = offset + size;

  std::array<napi_value, 3> args{slab, nullptr, nullptr};
  napi_value from = nullptr;
  napi_value receiver = nullptr;
  napi_value view = nullptr;
  PAIRLINK_TRY(check(napi_get_reference_value(env, bufferFrom_, &from), kCreateFailed));
  // Buffer.from reads no `this`.
  PAIRLINK_TRY(check(napi_get_undefined(env, &receiver), kCreateFailed));
  PAIRLINK_TRY(
      check(napi_create_uint32(env, static_cast<std::uint32_t>(offset), &args[1]), kCreateFailed));
  PAIRLINK_TRY(
      check(napi_create_uint32(env, static_cast<std::uint32_t>(size), &args[2]), kCreateFailed));
  const napi_status called =
      napi_call_function(env, receiver, from, args.size(), args.data(), &view);
  if (called == napi_ok) return view;
  // The call can fail where no native allocation would (the stack limit
  // reached inside Buffer.from): the body then gets a Buffer of its own.
  if (called == napi_pending_exception) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  return ownBuffer(env, bytes, size);
}

}  // namespace pairlink
