// UTF-8 checks for text that crosses into JavaScript.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pairlink {

// The first malformed sequence of a byte string: where it starts and how
// many bytes a decoder would skip over it.
struct Utf8Fault {
  std::size_t offset;
  std::size_t length;
};

std::optional<Utf8Fault> findUtf8Fault(std::string_view bytes);

// Replaces every malformed sequence with U+FFFD, as a lossy decoder does.
std::string replaceInvalidUtf8(std::string_view bytes);

}  // namespace pairlink
