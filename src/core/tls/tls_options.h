// The `tls` option of the non-blocking Socket: certificates and keys as the
// script gave them, read again each time a TLS dialer or listener is made.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace pairlink {

// NNG's three modes of checking the peer's certificate, in NNG's order.
enum class TlsAuthMode : std::uint8_t { None, Optional, Required };

constexpr std::array<std::string_view, 3> kTlsAuthModeNames = {"none", "optional", "required"};

constexpr std::string_view tlsAuthModeName(TlsAuthMode mode) {
  return kTlsAuthModeNames[static_cast<std::size_t>(mode)];
}

constexpr std::optional<TlsAuthMode> parseTlsAuthMode(std::string_view name) {
  for (std::size_t i = 0; i < kTlsAuthModeNames.size(); ++i) {
    if (kTlsAuthModeNames[i] == name) return static_cast<TlsAuthMode>(i);
  }
  return std::nullopt;
}

// Text that may hold a private key: never copied, wiped when it goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.text_.clear();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  const std::string& view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }

 private:
  // explicit_bzero is never optimised away, unlike a memset before free.
  void wipe() { explicit_bzero(text_.data(), text_.capacity()); }
  std::string text_;
};

// `ca`, `cert` and `key` each hold PEM text or the path of a file with it;
// a value containing "-----BEGIN" is PEM text, anything else a path.
struct TlsOptions {
  std::optional<std::string> ca;
  std::optional<std::string> cert;
  std::optional<SecretText> key;
  std::optional<std::string> serverName;
  std::optional<TlsAuthMode> authMode;
};

}  // namespace pairlink
