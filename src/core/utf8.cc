/*
 * Finds or replaces malformed UTF-8 in a byte string. Both public functions walk it from the start
 * with sequenceAt, whose sign tells good from bad and whose magnitude is the distance to move.
 * That magnitude is at least 1, so the loops always end.
 */
#include "core/utf8.h"

#include <cstdint>

namespace pairlink {

namespace {

// Length of the well-formed sequence at `at`, or the length of the maximal
// malformed prefix negated (at least 1), following the Unicode
// "substitution of maximal subparts" rule.
std::ptrdiff_t sequenceAt(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;

  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence.
    return -1;
  }

  for (std::size_t i = 1; i <= need; ++i) {
    if (at + i >= bytes.size()) return -static_cast<std::ptrdiff_t>(i);
    const std::uint8_t next = byte(at + i);
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xBF;
    // For E2 82 41 the third byte fails at i = 2, giving -2; 41 is then read afresh as "A".
    if (next < min || next > max) return -static_cast<std::ptrdiff_t>(i);
  }
  return static_cast<std::ptrdiff_t>(need + 1);
}

}  // namespace

std::optional<Utf8Fault> findUtf8Fault(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::ptrdiff_t step = sequenceAt(bytes, at);
    if (step < 0) return Utf8Fault{at, static_cast<std::size_t>(-step)};
    at += static_cast<std::size_t>(step);
  }
  return std::nullopt;
}

std::string replaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::ptrdiff_t step = sequenceAt(bytes, at);
    if (step > 0) {
      out.append(bytes.substr(at, static_cast<std::size_t>(step)));
      at += static_cast<std::size_t>(step);
    } else {
      // ED A0 80, an encoded surrogate, fails at each byte in turn and becomes three replacement
      // characters.
      out.append("\xEF\xBF\xBD");
      at += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

}  // namespace pairlink
