#include "addon/class_registry.h"

#include <string>
#include <vector>

namespace pairlink {

namespace {

// Set only while the module itself runs napi_new_instance for a
// MessageRecvDisposable; per thread, so workers never see each other's flag.
thread_local bool constructingFromNative = false;

void deleteClassRegistry(napi_env env, void* data, void*) {
  auto* registry = static_cast<ClassRegistry*>(data);
  napi_delete_reference(env, registry->socket);
  napi_delete_reference(env, registry->messageRecvDisposable);
  delete registry;
}

// napi_define_class would give instance methods a V8 signature, and a
// foreign `this` would then fail with V8's own "Illegal invocation" instead
// of the module's unwrap error with its code; the type tag checked by
// unwrapThis keeps foreign objects out all the same. So they go onto the
// prototype as plain named functions, and `constructor` is moved behind
// them, which leaves the prototype as napi_define_class would.
napi_status defineMembers(napi_env env, std::string_view name, napi_callback constructor,
                          std::span<const napi_property_descriptor> members, napi_value* cls) {
  std::vector<napi_property_descriptor> onClass;
  std::vector<napi_property_descriptor> onPrototype;
  for (const napi_property_descriptor& member : members) {
    const bool prototypeMethod = member.method != nullptr && (member.attributes & napi_static) == 0;
    (prototypeMethod ? onPrototype : onClass).push_back(member);
  }
  napi_status status = napi_define_class(env, name.data(), name.size(), constructor, nullptr,
                                         onClass.size(), onClass.data(), cls);
  if (status != napi_ok) return status;
  for (napi_property_descriptor& method : onPrototype) {
    status = napi_create_function(env, method.utf8name, NAPI_AUTO_LENGTH, method.method,
                                  method.data, &method.value);
    if (status != napi_ok) return status;
    method.method = nullptr;
  }
  napi_value prototype = nullptr;
  napi_value key = nullptr;
  bool deleted = false;
  const napi_property_descriptor constructorSlot = {
      "constructor",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      *cls,
      static_cast<napi_property_attributes>(napi_writable | napi_configurable),
      nullptr};
  if ((status = napi_get_named_property(env, *cls, "prototype", &prototype)) != napi_ok ||
      (status = napi_define_properties(env, prototype, onPrototype.size(), onPrototype.data())) !=
          napi_ok ||
      (status = napi_create_string_utf8(env, "constructor", NAPI_AUTO_LENGTH, &key)) != napi_ok ||
      (status = napi_delete_property(env, prototype, key, &deleted)) != napi_ok) {
    return status;
  }
  return napi_define_properties(env, prototype, 1, &constructorSlot);
}

}  // namespace

void defineClass(napi_env env, napi_value exports, std::string_view name, napi_callback constructor,
                 std::span<const napi_property_descriptor> members, napi_ref* slot) {
  const std::string failure = "Failed to register class `" + std::string(name) +
                              "` generate by struct `" + std::string(name) + "`";
  napi_value cls = nullptr;
  const napi_status defined = defineMembers(env, name, constructor, members, &cls);
  if (defined != napi_ok) raise(env, fromStatus(kindOfStatus(defined), failure));
  napi_create_reference(env, cls, 1, slot);
  const napi_status exported = napi_set_named_property(env, exports, name.data(), cls);
  if (exported != napi_ok) raise(env, fromStatus(kindOfStatus(exported), failure));
}

void keepClassRegistry(napi_env env, ClassRegistry* registry) {
  if (napi_set_instance_data(env, registry, deleteClassRegistry, nullptr) != napi_ok) {
    deleteClassRegistry(env, registry, nullptr);
  }
}

napi_value refuseConstruction(napi_env env, napi_callback_info) {
  if (constructingFromNative) return nullptr;
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

Result<napi_value> constructMessageRecvDisposable(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr ||
      static_cast<ClassRegistry*>(data)->messageRecvDisposable == nullptr) {
    return fail(StatusKind::InvalidArg,
                "Failed to get constructor of class `MessageRecvDisposable` while converting the "
                "native result into a JavaScript value");
  }
  napi_value constructor = nullptr;
  PAIRLINK_TRY(
      check(napi_get_reference_value(env, static_cast<ClassRegistry*>(data)->messageRecvDisposable,
                                     &constructor),
            "Failed to get constructor reference of class `MessageRecvDisposable`"));
  napi_value object = nullptr;
  constructingFromNative = true;
  const napi_status created = napi_new_instance(env, constructor, 0, nullptr, &object);
  constructingFromNative = false;
  PAIRLINK_TRY(check(created, "Failed to construct class `MessageRecvDisposable`"));
  return object;
}

}  // namespace pairlink
