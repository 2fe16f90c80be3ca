// Module entry: defines Socket and MessageRecvDisposable, and AsyncSocket,
// the native core of pairlink/promises, for each environment that loads the
// addon. The package's entry files choose what each of them exposes.
#include "addon/class_registry.h"
#include "addon/convert.h"
#include "blocking/socket_members.h"
#include "promises/async_members.h"
#include "subscription/disposable.h"
#include "subscription/subscription_start.h"

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace pairlink {

namespace {

constexpr napi_property_attributes kMemberAttributes = napi_default_jsproperty;

constexpr napi_property_descriptor method(const char* name, napi_callback callback,
                                          napi_property_attributes attributes) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr, attributes, nullptr};
}

constexpr std::array<napi_property_descriptor, 6> kSocketMembers = {{
    {"options", nullptr, nullptr, getSocketOptions, setSocketOptions, nullptr, kMemberAttributes,
     nullptr},
    method("close", closeSocket, kMemberAttributes),
    method("connect", connectSocket, kMemberAttributes),
    method("connected", isSocketConnected, kMemberAttributes),
    method("recvMessage", recvMessage, napi_static),
    method("send", sendRequest, kMemberAttributes),
}};

constexpr std::array<napi_property_descriptor, 1> kDisposableMembers = {{
    method("dispose", disposeSubscription, kMemberAttributes),
}};

constexpr std::array<napi_property_descriptor, 10> kAsyncSocketMembers = {{
    method("cancel", asyncCancel, kMemberAttributes),
    method("close", asyncClose, kMemberAttributes),
    method("connect", asyncConnect, kMemberAttributes),
    method("connected", asyncConnected, kMemberAttributes),
    method("listen", asyncListen, kMemberAttributes),
    method("next", asyncNext, kMemberAttributes),
    method("options", asyncOptions, kMemberAttributes),
    method("receive", asyncReceive, kMemberAttributes),
    method("request", asyncRequest, kMemberAttributes),
    method("send", asyncSend, kMemberAttributes),
}};

napi_value refuseConstruction(napi_env env, napi_callback_info) {
  if (constructingFromNative) return nullptr;
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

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

// Registration failures raise in the loading environment and loading goes on,
// so the script sees the first one when require() returns.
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

}  // namespace

}  // namespace pairlink

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace pairlink;
  auto* registry = new ClassRegistry();
  defineClass(env, exports, "Socket", constructSocket, kSocketMembers, &registry->socket);
  defineClass(env, exports, "MessageRecvDisposable", refuseConstruction, kDisposableMembers,
              &registry->messageRecvDisposable);
  defineClass(env, exports, "AsyncSocket", constructAsyncSocket, kAsyncSocketMembers,
              &registry->asyncSocket);
  if (napi_set_instance_data(env, registry, deleteClassRegistry, nullptr) != napi_ok) {
    deleteClassRegistry(env, registry, nullptr);
  }
  return exports;
}
