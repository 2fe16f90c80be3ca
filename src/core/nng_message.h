// Owning handle of an nng_msg: freed unless ownership passed to NNG.
#pragma once

#include <nng/nng.h>

#include <cstddef>
#include <memory>

namespace pairlink {

struct NngMessageFree {
  void operator()(nng_msg* message) const { nng_msg_free(message); }
};

using NngMessage = std::unique_ptr<nng_msg, NngMessageFree>;

// nng_aio_free stops the aio first, waiting for a callback still running.
struct NngAioFree {
  void operator()(nng_aio* aio) const { nng_aio_free(aio); }
};

// The largest reply a socket keeps to carry its next request: room for a
// 1 MiB body with NNG's headroom, while an idle socket holds little.
inline constexpr std::size_t kSpareMessageBytes = std::size_t{2} << 20;

}  // namespace pairlink
