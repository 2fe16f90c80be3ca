// Runs on the JavaScript thread, when a connect or disconnect is emitted.
#include "promises/pipe_info_value.h"

#include "addon/convert.h"

namespace pairlink {

namespace {

Result<void> setNumber(napi_env env, napi_value object, const char* name, double value) {
  napi_value number = nullptr;
  PAIRLINK_TRY(check(napi_create_double(env, value, &number)));
  return setField(env, object, name, number);
}

}  // namespace

Result<napi_value> pipeInfoToJs(napi_env env, const PipeInfo& info) {
  auto object = objectResult(env);
  if (!object) return object;
  PAIRLINK_TRY(setNumber(env, *object, "id", info.id));
  PAIRLINK_TRY(setTextField(env, *object, "transport", info.transport));
  PAIRLINK_TRY(setTextField(env, *object, "remoteAddress", info.remoteAddress));
  if (info.remotePort) PAIRLINK_TRY(setNumber(env, *object, "remotePort", *info.remotePort));
  PAIRLINK_TRY(setTextField(env, *object, "localAddress", info.localAddress));
  if (info.localPort) PAIRLINK_TRY(setNumber(env, *object, "localPort", *info.localPort));
  // A process id fits a double exactly.
  if (info.remotePid) {
    PAIRLINK_TRY(setNumber(env, *object, "remotePid", static_cast<double>(*info.remotePid)));
  }
  if (!info.reason.empty()) PAIRLINK_TRY(setTextField(env, *object, "reason", info.reason));
  if (!info.peerProtocol.empty()) {
    PAIRLINK_TRY(setTextField(env, *object, "peerProtocol", info.peerProtocol));
  }
  return object;
}

}  // namespace pairlink
