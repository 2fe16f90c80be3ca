// Reading the `tls` option of the non-blocking Socket from JavaScript.
#pragma once

#include "addon/addon_error.h"
#include "core/tls/tls_options.h"

#include <node_api.h>

#include <optional>

namespace pairlink {

// undefined and null give no TLS options. Every field is checked for its
// shape here; files are read and PEM parsed only when a TLS URL is used.
Result<std::optional<TlsOptions>> readOptionalTlsOptions(napi_env env, napi_value value);

// The `tls` field of a socket's options; absent options have none.
Result<std::optional<TlsOptions>> readSocketTlsOption(napi_env env, napi_value socketOptions);

// Every field but `key`, which never goes back to JavaScript.
Result<napi_value> tlsOptionsToJs(napi_env env, const TlsOptions& options);

}  // namespace pairlink
