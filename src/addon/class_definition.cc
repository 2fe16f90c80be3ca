#include "addon/class_definition.h"

#include "addon/status_kind.h"

#include <string>
#include <vector>

namespace pairlink {

namespace {

// Instance methods go onto the prototype as plain function values rather
// than through napi_define_class: the class would give them a V8 signature,
// and a foreign `this` would then fail with V8's own "Illegal invocation"
// instead of the module's unwrap error with its code. The type tag checked
// by unwrapThis keeps foreign objects out all the same. The prototype is
// left as the class would leave it: each method named after its member,
// `constructor` the last key.

// A method as a named function value with the method's attributes.
napi_status namedMethod(napi_env env, const napi_property_descriptor& method,
                        napi_property_descriptor* value) {
  napi_value function = nullptr;
  const napi_status status = napi_create_function(env, method.utf8name, NAPI_AUTO_LENGTH,
                                                  method.method, nullptr, &function);
  *value = {method.utf8name, nullptr,  nullptr,           nullptr,
            nullptr,         function, method.attributes, nullptr};
  return status;
}

napi_status defineMembers(napi_env env, std::string_view name, napi_callback constructor,
                          std::span<const napi_property_descriptor> members, napi_value* cls) {
  std::vector<napi_property_descriptor> onClass;
  std::vector<napi_property_descriptor> onPrototype;
  for (const napi_property_descriptor& member : members) {
    napi_property_descriptor defined = member;
    if (member.method != nullptr) {
      const napi_status named = namedMethod(env, member, &defined);
      if (named != napi_ok) return named;
    }
    const bool prototypeMethod = member.method != nullptr && (member.attributes & napi_static) == 0;
    (prototypeMethod ? onPrototype : onClass).push_back(defined);
  }
  napi_status status = napi_define_class(env, name.data(), name.size(), constructor, nullptr,
                                         onClass.size(), onClass.data(), cls);
  if (status != napi_ok) return status;
  napi_value prototype = nullptr;
  status = napi_get_named_property(env, *cls, "prototype", &prototype);
  if (status != napi_ok) return status;
  // `constructor` moves behind the methods.
  napi_value key = nullptr;
  status = napi_create_string_utf8(env, "constructor", NAPI_AUTO_LENGTH, &key);
  if (status != napi_ok) return status;
  bool deleted = false;
  status = napi_delete_property(env, prototype, key, &deleted);
  if (status != napi_ok) return status;
  onPrototype.push_back({"constructor", nullptr, nullptr, nullptr, nullptr, *cls,
                         static_cast<napi_property_attributes>(napi_writable | napi_configurable),
                         nullptr});
  return napi_define_properties(env, prototype, onPrototype.size(), onPrototype.data());
}

}  // namespace

// Registration failures raise in the loading environment and loading goes on,
// so the script sees the first one when require() returns.
void defineClass(napi_env env, napi_value exports, std::string_view name, napi_callback constructor,
                 std::span<const napi_property_descriptor> members, napi_ref* slot) {
  const std::string failure = "Failed to register class `" + std::string(name) +
                              "` generate by struct `" + std::string(name) + "`";
  napi_value cls = nullptr;
  const napi_status defined = defineMembers(env, name, constructor, members, &cls);
  if (defined != napi_ok) raise(env, fromStatus(kindOfStatus(defined), failure));
  if (slot != nullptr) napi_create_reference(env, cls, 1, slot);
  const napi_status exported = napi_set_named_property(env, exports, name.data(), cls);
  if (exported != napi_ok) raise(env, fromStatus(kindOfStatus(exported), failure));
}

}  // namespace pairlink
