// Defines a JavaScript class from its member table; each class keeps its
// table beside its members and calls this from its init function.
#pragma once

#include "addon/addon_error.h"

#include <node_api.h>

#include <span>
#include <string_view>

namespace pairlink {

inline constexpr napi_property_attributes kMemberAttributes = napi_default_jsproperty;

constexpr napi_property_descriptor method(const char* name, napi_callback callback,
                                          napi_property_attributes attributes) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr, attributes, nullptr};
}

// Registration failures raise in the loading environment and loading goes on,
// so the script sees the first one when require() returns. `slot`, when
// given, receives a reference to the class.
void defineClass(napi_env env, napi_value exports, std::string_view name, napi_callback constructor,
                 std::span<const napi_property_descriptor> members, napi_ref* slot = nullptr);

}  // namespace pairlink
