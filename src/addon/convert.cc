#include "addon/convert.h"

#include "addon/instance_data.h"
#include "core/utf8.h"

#include <cstring>

namespace pairlink {

namespace {

// Starts with the backtick that closes the one ending each opening passed to
// textConversionFailure.
constexpr std::string_view kTextTarget = "` into native UTF-8 text";

// One byte of this loaded image. Its address makes the type tags unique to
// the image: another build of the module (or another copy of the file)
// loaded into the same process tags with other values, so neither accepts
// the other's objects. The image stays mapped for the life of the process.
constexpr char kImageMarker = 0;

// The first word tells the classes apart, the second the loaded images. XOR with one fixed value
// keeps different `cls` inputs different, so two classes of the same image cannot share a tag.
napi_type_tag makeTag(std::uint64_t cls) {
  return {0x7061'6972'6c69'6e6bULL ^ cls,
          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&kImageMarker))};
}

// The tags are function-local statics, so they are built once, even with several threads calling,
// and the addresses handed to Node-API stay valid. The default case gives the async socket tag to
// whatever is not listed: a new class needs its own case, or unwrapRecord could not tell the two
// apart.
const napi_type_tag& tagOf(NativeClass cls) {
  static const napi_type_tag socketTag = makeTag(0x536f'636b'6574'0001ULL);
  static const napi_type_tag disposableTag = makeTag(0x4469'7370'6f73'0002ULL);
  static const napi_type_tag asyncSocketTag = makeTag(0x4173'796e'6353'0003ULL);
  switch (cls) {
    case NativeClass::Socket: return socketTag;
    case NativeClass::MessageRecvDisposable: return disposableTag;
    default: return asyncSocketTag;
  }
}

// Sockets of both kinds share the `Socket` wording; only the tag check tells them apart.
std::string_view unwrapReason(NativeClass cls) {
  return cls == NativeClass::MessageRecvDisposable
             ? "Failed to unwrap exclusive reference of `MessageRecvDisposable` type from napi "
               "value"
             : "Failed to unwrap exclusive reference of `Socket` type from napi value";
}

std::string_view jsValueKindName(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    // A BigInt ends up here too, as napi_bigint has no case of its own.
    default: return "Unknown";
  }
}

// Built only on failure, so a successful field access allocates nothing.
std::string fieldReason(std::string_view verb, const char* name) {
  return "Failed to " + std::string(verb) + " property with field `" + name + "`";
}

// The text of a JavaScript string for a description, cut at its first NUL.
Result<std::string> readDescriptionText(napi_env env, napi_value string) {
  std::size_t length = 0;
  PAIRLINK_TRY(check(napi_get_value_string_utf8(env, string, nullptr, 0, &length)));
  std::string text(length, '\0');
  std::size_t written = 0;
  // Node-API counts the terminating NUL in the buffer size, hence length + 1. That NUL lands on
  // the string's own terminator, which may be overwritten with a NUL.
  PAIRLINK_TRY(check(napi_get_value_string_utf8(env, string, text.data(), length + 1, &written)));
  // Five bytes read as "ab", NUL, "cd" are cut to "ab" here, whereas readText keeps all five.
  text.resize(strnlen(text.data(), written));
  return text;
}

// A call into JavaScript that threw hands its exception back unchanged.
AddonError errorOfJsCall(napi_env env, napi_status status) {
  if (status == napi_pending_exception) {
    // The exception has to be taken off the environment first, because fromJsException makes
    // further Node-API calls that would fail while it is pending. It then holds the object by
    // reference, so the script can get the same one back.
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    return fromJsException(env, exception);
  }
  return fromStatus(kindOfStatus(status), "");
}

// An object {a: 1} becomes `Object {"a":1}`. Stringifying can run a toJSON method or getters and
// throws on a cycle; that exception is then the result. If it yields undefined, as when toJSON
// returns undefined, there is no string to read and the description fails.
Result<std::string> describeObject(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value receiver = nullptr;
  PAIRLINK_TRY(check(napi_get_global(env, &global), "Get global object from Env failed"));
  PAIRLINK_TRY(check(napi_get_named_property(env, global, "JSON", &json),
                     "get_named_property_unchecked error"));
  PAIRLINK_TRY(check(napi_get_named_property(env, json, "stringify", &stringify),
                     "get_named_property_unchecked error"));
  if (napi_get_undefined(env, &receiver) != napi_ok) {
    return fail(StatusKind::GenericFailure, "Get raw this failed");
  }
  napi_value json_text = nullptr;
  const napi_status called = napi_call_function(env, receiver, stringify, 1, &value, &json_text);
  if (called != napi_ok) return std::unexpected(errorOfJsCall(env, called));
  auto text = readDescriptionText(env, json_text);
  if (!text) return text;
  return "Object " + *text;
}

// A function named f gives "function f(..) " and one with an empty name "function anonymous(..) ",
// both with the trailing space. `name` is an ordinary property lookup, so a getter can throw, and
// a value that is not a string makes the description fail.
Result<std::string> describeFunction(napi_env env, napi_value value) {
  napi_value name = nullptr;
  const napi_status read = napi_get_named_property(env, value, "name", &name);
  if (read != napi_ok) return std::unexpected(errorOfJsCall(env, read));
  auto text = readDescriptionText(env, name);
  if (!text) return text;
  return "function " + (text->empty() ? std::string("anonymous") : *text) + "(..) ";
}

// Reached for booleans and numbers only, whose coercion to a string runs no script code. The
// number 42 gives "Number 42 ", trailing space included.
Result<std::string> describePrimitive(napi_env env, napi_value value, napi_valuetype type) {
  napi_value string = nullptr;
  PAIRLINK_TRY(check(napi_coerce_to_string(env, value, &string)));
  auto text = readDescriptionText(env, string);
  if (!text) return text;
  return std::string(jsValueKindName(type)) + " " + *text + " ";
}

// For the number 42 readText ends up with "Failed to convert JavaScript value `Number 42 ` into
// native UTF-8 text". The kind comes from the failed conversion's status, not from the describing.
std::unexpected<AddonError> textConversionFailure(napi_env env, napi_value value,
                                                  napi_status status, std::string_view opening) {
  Result<std::string> description = describeJsValue(env, value);
  if (!description) return std::unexpected(std::move(description.error()));
  std::string reason(opening);
  reason += *description;
  reason += kTextTarget;
  return std::unexpected<AddonError>(fromStatus(kindOfStatus(status), reason));
}

}  // namespace

Result<CallInfo> readCallInfo(napi_env env, napi_callback_info info, std::size_t slots,
                              std::optional<std::size_t> required) {
  CallInfo call;
  // argc goes in as the capacity of `args`, so `slots` must not exceed the room there. It comes
  // out as the number of arguments the script really passed, which may be larger than `slots`;
  // unfilled slots are set to undefined.
  call.argc = slots;
  PAIRLINK_TRY(check(napi_get_cb_info(env, info, &call.argc, call.args.data(), &call.self, nullptr),
                     "Failed to initialize napi function call."));
  // Without `required` a short call is accepted and the caller has to cope with undefined
  // arguments. With 2 required and 1 passed, the reason reads "2 arguments required by received
  // 1."
  if (required && call.argc < *required) {
    return fail(StatusKind::InvalidArg, std::to_string(*required) +
                                            " arguments required by received " +
                                            std::to_string(call.argc) + ".");
  }
  return call;
}

// On success `finalize` is responsible for the record once the object goes away. On failure the
// record stays with the caller, who must still dispose of it.
Result<void> wrapRecord(napi_env env, napi_value object, NativeClass cls, void* record,
                        napi_finalize finalize, std::string_view failure) {
  PAIRLINK_TRY(check(napi_wrap(env, object, record, finalize, nullptr, nullptr), failure));
  if (const napi_status tagged = napi_type_tag_object(env, object, &tagOf(cls));
      tagged != napi_ok) {
    // Take the record back off so the object holds nothing of this module.
    void* removed = nullptr;
    // Removing the wrap also cancels its finalizer, so the record is not released a second time
    // after the caller has dealt with it.
    napi_remove_wrap(env, object, &removed);
    return fail(kindOfStatus(tagged), failure);
  }
  return {};
}

Result<void*> unwrapRecord(napi_env env, napi_value self, NativeClass cls) {
  InstanceData* data = instanceData(env);
  if (data != nullptr) {
    if (void* known = data->receivers.find(env, self, cls)) return known;
  }
  void* native = nullptr;
  PAIRLINK_TRY(check(napi_unwrap(env, self, &native), unwrapReason(cls)));
  bool matches = false;
  if (napi_check_object_type_tag(env, self, &tagOf(cls), &matches) != napi_ok || !matches) {
    return fail(StatusKind::InvalidArg, unwrapReason(cls));
  }
  if (data != nullptr) data->receivers.remember(env, self, cls, native);
  return native;
}

// Strict counterpart of readDescriptionText: embedded NULs are kept and the bytes are checked as
// UTF-8. A value that is not a string fails at the measuring call and is not coerced.
Result<std::string> readText(napi_env env, napi_value value) {
  std::size_t length = 0;
  const napi_status measured = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (measured != napi_ok) {
    return textConversionFailure(env, value, measured, "Failed to convert JavaScript value `");
  }
  std::string text(length, '\0');
  std::size_t written = 0;
  const napi_status copied =
      napi_get_value_string_utf8(env, value, text.data(), length + 1, &written);
  if (copied != napi_ok) {
    return textConversionFailure(env, value, copied, "Failed to convert napi `");
  }
  text.resize(written);
  if (const auto fault = findUtf8Fault(text)) {
    // A fault of length 1 at offset 3 is reported as "invalid utf-8 sequence of 1 bytes from index
    // 3".
    return fail(StatusKind::InvalidArg, "Failed to read utf8 string, invalid utf-8 sequence of " +
                                            std::to_string(fault->length) + " bytes from index " +
                                            std::to_string(fault->offset));
  }
  return text;
}

Result<std::string> describeJsValue(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  PAIRLINK_TRY(check(napi_typeof(env, value, &type)));
  switch (type) {
    case napi_boolean:
    case napi_number: return describePrimitive(env, value, type);
    case napi_object: return describeObject(env, value);
    case napi_function: return describeFunction(env, value);
    // Strings, symbols, null and undefined are described by kind alone, so a string's contents do
    // not get into the message. Coercing a symbol to a string would throw.
    default: return std::string(jsValueKindName(type));
  }
}

Result<bool> isAbsent(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  PAIRLINK_TRY(check(napi_typeof(env, value, &type),
                     "Failed to convert JavaScript value into an optional native value"));
  // Just these two count as absent; 0, false and the empty string are values.
  return type == napi_undefined || type == napi_null;
}

Result<std::optional<std::int32_t>> readOptionalInt32Field(napi_env env, napi_value record,
                                                           const char* name) {
  napi_value field = nullptr;
  // A missing property is no failure: it reads as undefined and becomes nullopt below. The
  // exception of a throwing getter is not cleared here, unlike in errorOfJsCall, and stays
  // pending.
  if (const napi_status read = napi_get_named_property(env, record, name, &field);
      read != napi_ok) {
    return fail(kindOfStatus(read), fieldReason("get", name));
  }
  napi_valuetype type = napi_undefined;
  PAIRLINK_TRY(check(napi_typeof(env, field, &type)));
  if (type == napi_undefined || type == napi_null) return std::nullopt;

  std::int32_t value = 0;
  // Any JavaScript number converts, without a range check: 1.9 becomes 1, 2147483648 wraps to
  // -2147483648 and NaN becomes 0. Callers that need a range must check it themselves. Other types
  // fail, a string with "Failed to convert napi value String into native int32".
  const napi_status converted = napi_get_value_int32(env, field, &value);
  if (converted == napi_ok) return value;
  PAIRLINK_TRY(check(napi_typeof(env, field, &type)));
  return fail(kindOfStatus(converted), std::string("Failed to convert napi value ") +
                                           std::string(jsValueKindName(type)) +
                                           " into native int32");
}

Result<BufferView> readBuffer(napi_env env, napi_value value) {
  // Only objects, functions, symbols and externals could be referenced; every other
  // value fails where taking a reference on it would.
  napi_valuetype type = napi_undefined;
  const napi_status typed = napi_typeof(env, value, &type);
  if (typed != napi_ok || (type != napi_object && type != napi_function && type != napi_symbol &&
                           type != napi_external)) {
    return fail(typed != napi_ok ? kindOfStatus(typed) : StatusKind::InvalidArg,
                "Failed to create reference from Buffer");
  }
  void* data = nullptr;
  std::size_t size = 0;
  PAIRLINK_TRY(check(napi_get_buffer_info(env, value, &data, &size),
                     "Failed to get Buffer pointer and length"));
  // Keeps a null pointer from being paired with a length, so a loop over the view's size never
  // reads through null.
  if (data == nullptr) size = 0;
  // The view points into the Buffer's own memory and no reference is taken, so the caller must
  // keep the Buffer alive while using it.
  return BufferView{static_cast<const std::uint8_t*>(data), size};
}

Result<napi_value> undefinedResult(napi_env env) {
  napi_value value = nullptr;
  PAIRLINK_TRY(check(napi_get_undefined(env, &value), "Failed to create napi undefined value"));
  return value;
}

Result<napi_value> booleanResult(napi_env env, bool flag) {
  napi_value value = nullptr;
  PAIRLINK_TRY(check(napi_get_boolean(env, flag, &value),
                     "Failed to convert native bool into a JavaScript boolean"));
  return value;
}

Result<napi_value> objectResult(napi_env env) {
  napi_value value = nullptr;
  PAIRLINK_TRY(check(napi_create_object(env, &value)));
  return value;
}

Result<void> setInt32Field(napi_env env, napi_value object, const char* name, std::int32_t value) {
  napi_value number = nullptr;
  PAIRLINK_TRY(check(napi_create_int32(env, value, &number),
                     "Failed to convert native int32 into a JavaScript number"));
  if (const napi_status set = napi_set_named_property(env, object, name, number); set != napi_ok) {
    return fail(kindOfStatus(set), fieldReason("set", name));
  }
  return {};
}

Result<napi_value> createJsBuffer(napi_env env, const void* bytes, std::size_t size) {
  if (InstanceData* data = instanceData(env)) return data->buffers.copy(env, bytes, size);
  napi_value buffer = nullptr;
  PAIRLINK_TRY(check(napi_create_buffer_copy(env, size, bytes, nullptr, &buffer),
                     "Failed to create napi buffer"));
  return buffer;
}

Result<napi_valuetype> typeOfValue(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  PAIRLINK_TRY(check(napi_typeof(env, value, &type)));
  return type;
}

// A missing property gives undefined rather than an error; isAbsent tells the two outcomes apart
// from a real value. The result is a plain handle, valid only within the current handle scope.
Result<napi_value> readField(napi_env env, napi_value record, const char* name) {
  napi_value field = nullptr;
  if (const napi_status read = napi_get_named_property(env, record, name, &field);
      read != napi_ok) {
    return fail(kindOfStatus(read), fieldReason("get", name));
  }
  return field;
}

Result<std::vector<std::string>> readOwnKeys(napi_env env, napi_value object) {
  napi_value names = nullptr;
  // Inherited, non-enumerable and symbol keys are left out. Index keys must arrive as strings, 0
  // as "0", because readDescriptionText fails on a number.
  const napi_status listed = napi_get_all_property_names(
      env, object, napi_key_own_only,
      static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
      napi_key_numbers_to_strings, &names);
  // Listing keys can run script code when the object is a Proxy, so a trap that throws has its own
  // exception passed on.
  if (listed != napi_ok) return std::unexpected(errorOfJsCall(env, listed));
  std::uint32_t count = 0;
  PAIRLINK_TRY(check(napi_get_array_length(env, names, &count)));
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value name = nullptr;
    PAIRLINK_TRY(check(napi_get_element(env, names, i, &name)));
    PAIRLINK_ASSIGN_OR_RETURN(auto text, readDescriptionText(env, name));
    keys.push_back(std::move(text));
  }
  return keys;
}

Result<void> setField(napi_env env, napi_value object, const char* name, napi_value value) {
  if (const napi_status set = napi_set_named_property(env, object, name, value); set != napi_ok) {
    return fail(kindOfStatus(set), fieldReason("set", name));
  }
  return {};
}

Result<void> setTextField(napi_env env, napi_value object, const char* name,
                          std::string_view text) {
  napi_value string = nullptr;
  // The explicit size means `text` needs no terminator and may contain NULs.
  PAIRLINK_TRY(check(napi_create_string_utf8(env, text.data(), text.size(), &string),
                     "Failed to convert native text into a JavaScript string"));
  return setField(env, object, name, string);
}

}  // namespace pairlink
