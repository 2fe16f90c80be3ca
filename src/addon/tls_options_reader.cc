#include "addon/tls_options_reader.h"

#include "addon/convert.h"
#include "core/tls/pem_source.h"

#include <algorithm>
#include <array>

namespace pairlink {

namespace {

constexpr std::array<std::string_view, 5> kTlsFields = {"ca", "cert", "key", "serverName",
                                                        "authMode"};

std::string fieldPath(const char* name) { return std::string("tls.") + name; }

// A present field must be a nonempty string without NUL: NNG takes every one
// of them as a C string.
Result<std::optional<std::string>> readTextField(napi_env env, napi_value tls, const char* name,
                                                 std::string_view expected) {
  PAIRLINK_ASSIGN_OR_RETURN(auto field, readField(env, tls, name));
  PAIRLINK_ASSIGN_OR_RETURN(auto type, typeOfValue(env, field));
  if (type == napi_undefined || type == napi_null) return std::nullopt;
  if (type != napi_string) {
    return fail(StatusKind::StringExpected, fieldPath(name) + " must be " + std::string(expected));
  }
  PAIRLINK_ASSIGN_OR_RETURN(auto text, readText(env, field));
  if (text.empty()) return fail(StatusKind::InvalidArg, fieldPath(name) + " must not be empty");
  if (text.find('\0') != std::string::npos) {
    return fail(StatusKind::InvalidArg, fieldPath(name) + " must not contain a NUL character");
  }
  return text;
}

// A misspelt field would silently weaken the link (`authmode` for
// `authMode`), so only the known ones are taken.
Result<void> refuseUnknownFields(napi_env env, napi_value tls) {
  PAIRLINK_ASSIGN_OR_RETURN(auto keys, readOwnKeys(env, tls));
  for (const std::string& key : keys) {
    if (std::ranges::find(kTlsFields, key) == kTlsFields.end()) {
      return fail(StatusKind::InvalidArg,
                  "tls." + key + " is not a TLS option (ca, cert, key, serverName, authMode)");
    }
  }
  return {};
}

// `ca` and `cert` are reported back by `socket.options`, so a private key
// in one of them (a "certificate then key" file's text, a key pasted into
// the wrong field) would be handed to whoever reads the options. Only `key`
// may hold one; the message does not quote the value.
Result<void> refuseKeyOutsideKey(const char* name, const std::optional<std::string>& text) {
  if (text && holdsPrivateKey(*text)) {
    return fail(StatusKind::InvalidArg,
                fieldPath(name) + " holds a private key; give the key as tls.key");
  }
  return {};
}

}  // namespace

Result<std::optional<TlsOptions>> readOptionalTlsOptions(napi_env env, napi_value value) {
  PAIRLINK_ASSIGN_OR_RETURN(auto type, typeOfValue(env, value));
  if (type == napi_undefined || type == napi_null) return std::nullopt;
  if (type != napi_object) return fail(StatusKind::ObjectExpected, "tls must be an object");
  PAIRLINK_TRY(refuseUnknownFields(env, value));

  constexpr std::string_view kPem = "PEM text or a file path";
  TlsOptions options;
  PAIRLINK_ASSIGN_OR_RETURN(auto ca, readTextField(env, value, "ca", kPem));
  PAIRLINK_ASSIGN_OR_RETURN(auto cert, readTextField(env, value, "cert", kPem));
  PAIRLINK_ASSIGN_OR_RETURN(auto key, readTextField(env, value, "key", kPem));
  PAIRLINK_ASSIGN_OR_RETURN(auto serverName, readTextField(env, value, "serverName", "a string"));
  PAIRLINK_TRY(refuseKeyOutsideKey("ca", ca));
  PAIRLINK_TRY(refuseKeyOutsideKey("cert", cert));

  constexpr std::string_view kModes = "tls.authMode must be \"none\", \"optional\" or \"required\"";
  PAIRLINK_ASSIGN_OR_RETURN(auto mode, readField(env, value, "authMode"));
  PAIRLINK_ASSIGN_OR_RETURN(auto modeType, typeOfValue(env, mode));
  if (modeType != napi_undefined && modeType != napi_null) {
    if (modeType != napi_string) return fail(StatusKind::InvalidArg, kModes);
    PAIRLINK_ASSIGN_OR_RETURN(auto name, readText(env, mode));
    options.authMode = parseTlsAuthMode(name);
    if (!options.authMode) return fail(StatusKind::InvalidArg, kModes);
  }

  options.ca = std::move(ca);
  options.cert = std::move(cert);
  if (key) options.key.emplace(std::move(*key));
  options.serverName = std::move(serverName);
  return std::optional<TlsOptions>(std::move(options));
}

Result<std::optional<TlsOptions>> readSocketTlsOption(napi_env env, napi_value socketOptions) {
  PAIRLINK_ASSIGN_OR_RETURN(auto absent, isAbsent(env, socketOptions));
  if (absent) return std::nullopt;
  PAIRLINK_ASSIGN_OR_RETURN(auto tls, readField(env, socketOptions, "tls"));
  return readOptionalTlsOptions(env, tls);
}

Result<napi_value> tlsOptionsToJs(napi_env env, const TlsOptions& options) {
  auto object = objectResult(env);
  if (!object) return object;
  if (options.ca) PAIRLINK_TRY(setTextField(env, *object, "ca", *options.ca));
  if (options.cert) PAIRLINK_TRY(setTextField(env, *object, "cert", *options.cert));
  if (options.serverName) {
    PAIRLINK_TRY(setTextField(env, *object, "serverName", *options.serverName));
  }
  if (options.authMode) {
    PAIRLINK_TRY(setTextField(env, *object, "authMode", tlsAuthModeName(*options.authMode)));
  }
  return object;
}

}  // namespace pairlink
