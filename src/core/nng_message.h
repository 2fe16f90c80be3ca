// Owners of NNG messages and aios, and what every place that hands NNG a
// message or a URL shares.
#pragma once

#include <nng/nng.h>

#include <cstddef>
#include <cstring>
#include <expected>
#include <memory>
#include <string_view>

namespace pairlink {

struct NngMessageFree {
  void operator()(nng_msg* message) const { nng_msg_free(message); }
};

using NngMessage = std::unique_ptr<nng_msg, NngMessageFree>;

// nng_aio_free stops the aio first, waiting for a callback still running.
struct NngAioFree {
  void operator()(nng_aio* aio) const { nng_aio_free(aio); }
};

using NngAio = std::unique_ptr<nng_aio, NngAioFree>;

// A new aio calling `callback` (none: it completes inside the call that
// starts it); NNG's result code when it could not allocate one.
inline std::expected<NngAio, int> makeAio(void (*callback)(void*), void* arg) {
  nng_aio* raw = nullptr;
  if (const int allocated = nng_aio_alloc(&raw, callback, arg); allocated != 0) {
    return std::unexpected(allocated);
  }
  return NngAio(raw);
}

// A fresh message holding a copy of `size` bytes at `data`; NNG's result
// code when it could not allocate one.
inline std::expected<NngMessage, int> copyToMessage(const void* data, std::size_t size) {
  nng_msg* raw = nullptr;
  if (const int allocated = nng_msg_alloc(&raw, size); allocated != 0) {
    return std::unexpected(allocated);
  }
  NngMessage message(raw);
  if (size > 0) std::memcpy(nng_msg_body(raw), data, size);
  return message;
}

// The same, in `spare` (a message received earlier, kept to carry the next
// send) when it has room: its memory is warm from the copy out, where
// nng_msg_alloc zeroes a fresh block first.
inline std::expected<NngMessage, int> copyToMessage(NngMessage spare, const void* data,
                                                    std::size_t size) {
  if (spare && nng_msg_capacity(spare.get()) >= size) {
    nng_msg_clear(spare.get());
    nng_msg_header_clear(spare.get());
    // Only fails to grow, which the capacity rules out.
    if (nng_msg_append(spare.get(), data, size) == 0) return spare;
  }
  return copyToMessage(data, size);
}

// Whether NNG would read `url` only up to a NUL inside it: such a URL is
// never handed to NNG.
constexpr bool cutShortByNul(std::string_view url) {
  return url.find('\0') != std::string_view::npos;
}

// The largest reply a socket keeps to carry its next request: room for a
// 1 MiB body with NNG's headroom, while an idle socket holds little.
inline constexpr std::size_t kSpareMessageBytes = std::size_t{2} << 20;

}  // namespace pairlink
