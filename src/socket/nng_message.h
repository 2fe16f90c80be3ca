// Owning handle of an nng_msg: freed unless ownership passed to NNG.
#pragma once

#include <nng/nng.h>

#include <memory>

namespace pairlink {

struct NngMessageFree {
  void operator()(nng_msg* message) const { nng_msg_free(message); }
};

using NngMessage = std::unique_ptr<nng_msg, NngMessageFree>;

}  // namespace pairlink
