// Module entry: defines Socket and MessageRecvDisposable, and AsyncSocket,
// the native core of pairlink/promises, for each environment that loads the
// addon. The package's entry files choose what each of them exposes. This is
// the only file that knows every room.
#include "addon/instance_data.h"
#include "blocking/disposable.h"
#include "blocking/socket_members.h"
#include "promises/async_members.h"

#include <node_api.h>

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace pairlink;
  auto* data = new InstanceData();
  initSocketClass(env, exports);
  initDisposableClass(env, exports, data->classes);
  initAsyncSocketClass(env, exports);
  data->buffers.start(env);
  setInstanceData(env, data);
  return exports;
}
