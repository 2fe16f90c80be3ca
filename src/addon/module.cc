// Module entry: defines Socket and MessageRecvDisposable for each environment
// that loads the addon. The only file that knows every room.
#include "addon/class_registry.h"
#include "socket/socket_members.h"
#include "subscription/disposable.h"
#include "subscription/subscription_start.h"

#include <array>

namespace pairlink {

namespace {

// Writable, enumerable and configurable, like a property made by plain assignment; napi_default
// would leave members read-only and hidden from enumeration.
constexpr napi_property_attributes kMemberAttributes = napi_default_jsproperty;

// The descriptor is filled by position: the name goes in as UTF-8 text, so the napi_value name
// stays null, and the callback sits in the method slot, with getter, setter and value null.
constexpr napi_property_descriptor method(const char* name, napi_callback callback,
                                          napi_property_attributes attributes) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr, attributes, nullptr};
}

// napi_static puts recvMessage on the constructor instead of the prototype; passed alone, it also
// leaves out the writable, enumerable and configurable bits.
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

}  // namespace

}  // namespace pairlink

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace pairlink;
  // Each call makes its own registry, so environments do not share class references. Both
  // defineClass calls write through its field addresses before it is handed over.
  auto* registry = new ClassRegistry();
  defineClass(env, exports, "Socket", constructSocket, kSocketMembers, &registry->socket);
  defineClass(env, exports, "MessageRecvDisposable", refuseConstruction, kDisposableMembers,
              &registry->messageRecvDisposable);
  keepClassRegistry(env, registry);
  return exports;
}
