#include "blocking/subscription_start.h"

#include "addon/convert.h"
#include "addon/socket_options_reader.h"
#include "addon/subscription_callback.h"
#include "blocking/batch_delivery.h"
#include "blocking/disposable.h"
#include "blocking/receive_loop.h"
#include "core/detached_thread.h"
#include "core/socket_core.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

namespace pairlink {

namespace {

constexpr std::string_view kResourceName = "pairlink.recvMessage";

// The shortest wait of one receive. A subscription's receive timeout only
// bounds how late the receive thread sees a stop (timeouts never reach the
// callback), so "fail at once" would just turn the loop into a spin on a
// quiet peer; a 10 ms wait costs nothing and still ends it promptly.
constexpr std::int32_t kShortestReceiveWaitMs = 10;

std::int32_t subscriptionReceiveWait(const SocketOptions& options) {
  return std::max(effectiveTimeout(options.recvTimeout), kShortestReceiveWaitMs);
}

// Creates the thread-safe function over `callback`: one queued item at most,
// referenced, so a running subscription keeps the event loop alive.
Result<std::shared_ptr<SubscriptionCallback>> createSubscriptionCallback(napi_env env,
                                                                         napi_value callback,
                                                                         napi_value resourceName) {
  auto core = std::make_shared<SubscriptionCallback>(std::make_shared<FunctionGate>());
  auto finalizerShare = std::make_unique<std::shared_ptr<FunctionGate>>(core->gate());
  napi_threadsafe_function function = nullptr;
  PAIRLINK_TRY(check(napi_create_threadsafe_function(
      env, callback, nullptr, resourceName, 1, 1, finalizerShare.get(),
      finalizeSubscriptionCallback, nullptr, deliverMessages, &function)));
  finalizerShare.release();  // Node-API hands it to finalizeSubscriptionCallback
  core->setFunction(function);
  return core;
}

// A thread that cannot start destroys the task with it.
Result<void> startReceiveThread(ReceiveTask task) {
  if (auto started = startDetached(runReceiveLoop, std::move(task)); !started) {
    return fail(StatusKind::GenericFailure, "Failed to start receive thread: " + started.error());
  }
  return {};
}

}  // namespace

napi_value recvMessage(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto call, readCallInfo(env, info, 3));
    PAIRLINK_ASSIGN_OR_RETURN(auto url, readText(env, call.args[0]));
    PAIRLINK_ASSIGN_OR_RETURN(auto options, readOptionalSocketOptions(env, call.args[1]));
    napi_value resourceName = nullptr;
    PAIRLINK_TRY(check(
        napi_create_string_utf8(env, kResourceName.data(), kResourceName.size(), &resourceName)));

    // Each failure from here releases what the earlier steps made: the
    // shared_ptrs close the socket and release the function on the way out.
    PAIRLINK_ASSIGN_OR_RETURN(auto callback,
                              createSubscriptionCallback(env, call.args[2], resourceName));
    PAIRLINK_ASSIGN_OR_RETURN(auto socket, openPairSocket(options));
    // NNG's receive buffer stays at its default, none: the receive thread
    // reads ahead into its batches, within a budget of bytes. A refused
    // wait leaves the one openPairSocket set.
    nng_socket_set_ms(socket->socket(), NNG_OPT_RECVTIMEO, subscriptionReceiveWait(options));
    if (auto dialed = socket->dial(url); !dialed) {
      return failNng("Failed to connect: ", dialed.error());
    }

    auto [sender, receiver] = makeStopChannel();
    PAIRLINK_TRY(startReceiveThread(
        ReceiveTask(std::move(receiver), std::move(socket), std::move(callback))));
    return createDisposable(env, std::make_unique<SubscriptionHandle>(std::move(sender)));
  });
}

}  // namespace pairlink
