// PEM text given inline or through a file path. Runs on whichever thread
// makes a TLS configuration; touches no JavaScript value.
#pragma once

#include "core/tls/tls_failure.h"
#include "core/tls/tls_options.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace pairlink {

// Files larger than this are refused rather than read into memory.
constexpr std::size_t kMaxPemFileBytes = 16 * 1024 * 1024;

// True when `value` is PEM text rather than a file path.
bool holdsPemText(std::string_view value);

// True when `text` holds a private key's PEM block or a piece of one: a
// BEGIN or END line whose label ends in "PRIVATE KEY" (PKCS#8, RSA, EC,
// encrypted). A key pasted without its first line still shows its last.
bool holdsPrivateKey(std::string_view text);

// Whether a failure may name `value` as the path it was taken for: a
// single line of printable text no longer than kMaxQuotedPathBytes. Anything
// else is PEM or key text that lacks its header, or simply too much to
// quote.
constexpr std::size_t kMaxQuotedPathBytes = 1024;
bool quotablePath(std::string_view value);

// Whether a failure may quote the path. A private key given as text without
// its PEM header would otherwise be taken for a path and quoted.
enum class PemQuoting : std::uint8_t { QuotePath, Secret };

// The PEM text of `source`: the value itself, or the content of the regular
// file it names. `field` ("tls.ca") opens the failure's detail, which quotes
// the path only when quoting allows it and quotablePath() holds.
std::expected<SecretText, TlsFailure> loadPem(std::string_view source, std::string_view field,
                                              PemQuoting quoting = PemQuoting::QuotePath);

}  // namespace pairlink
