// Why a TLS configuration could not be made or applied.
#pragma once

#include <cstdint>
#include <string>

namespace pairlink {

// `code` is NNG's error number; `detail` names the field and what is wrong
// with it, never its content.
struct TlsFailure {
  std::uint32_t code = 0;
  std::string detail;
};

}  // namespace pairlink
