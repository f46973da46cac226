#include "web-extension/js_storage.h"

#include <memory>
#include <string>

namespace orvanta::web_extension {

namespace {

// One per web process, set before any page can call; when it could not open, every call throws
// the reason instead of the page quietly running on another storage.
kv_store *g_store = nullptr;
const std::string *g_open_failure = nullptr;

struct js_string_release {
  void operator()(OpaqueJSString *string) const {
    if (string)
      JSStringRelease(string);
  }
};
using js_string_ptr = std::unique_ptr<OpaqueJSString, js_string_release>;

js_string_ptr make_string(const char *utf8) {
  return js_string_ptr(JSStringCreateWithUTF8CString(utf8));
}

static_assert(sizeof(JSChar) == sizeof(std::uint16_t));

text_units units_of(JSStringRef string) {
  return {reinterpret_cast<const std::uint16_t *>(JSStringGetCharactersPtr(string)),
          JSStringGetLength(string)};
}

// The page's string itself, shared rather than copied: JSValueToStringCopy hands out the
// engine's buffer for a two-byte string, so the writer thread reads the very units the page
// made. The reference is dropped on the page's thread (kv_store::release_written).
class js_text final : public kv_text {
public:
  explicit js_text(js_string_ptr string) : m_string(std::move(string)) {}
  [[nodiscard]] text_units units() const override { return units_of(m_string.get()); }
  [[nodiscard]] JSStringRef string() const { return m_string.get(); }

private:
  js_string_ptr m_string;
};

// Throws a new `kind` (Error, TypeError) with `message` into the page.
JSValueRef raise(JSContextRef context, const char *kind, const std::string &message,
                 JSValueRef *exception) {
  JSObjectRef global = JSContextGetGlobalObject(context);
  const auto kind_name = make_string(kind);
  const auto text = make_string(message.c_str());
  JSValueRef argument = JSValueMakeString(context, text.get());
  JSValueRef constructor = JSObjectGetProperty(context, global, kind_name.get(), nullptr);
  JSObjectRef error = nullptr;
  if (constructor && JSValueIsObject(context, constructor))
    error = JSObjectCallAsConstructor(context, JSValueToObject(context, constructor, nullptr), 1,
                                      &argument, nullptr);
  *exception = error ? error : JSObjectMakeError(context, 1, &argument, nullptr);
  return JSValueMakeUndefined(context);
}

// Arguments become strings the way Storage converts them (String(value)).
js_string_ptr string_argument(JSContextRef context, JSValueRef value, JSValueRef *exception) {
  return js_string_ptr(JSValueToStringCopy(context, value, exception));
}

JSValueRef get_item(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                    const JSValueRef arguments[], JSValueRef *exception) {
  if (count < 1)
    return raise(context, "TypeError", "getItem: 1 argument required", exception);
  const auto key = string_argument(context, arguments[0], exception);
  if (!key)
    return JSValueMakeUndefined(context);
  if (!g_store)
    return raise(context, "Error", *g_open_failure, exception);
  auto found = g_store->get(units_of(key.get()));
  if (!found)
    return raise(context, "Error", found.message(), exception);
  if (!found->present)
    return JSValueMakeNull(context);
  if (found->queued)
    return JSValueMakeString(context, static_cast<const js_text *>(found->queued)->string());
  const js_string_ptr text(JSStringCreateWithCharacters(
      reinterpret_cast<const JSChar *>(found->stored.data.get()), found->stored.size));
  return JSValueMakeString(context, text.get());
}

JSValueRef set_item(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                    const JSValueRef arguments[], JSValueRef *exception) {
  if (count < 2)
    return raise(context, "TypeError", "setItem: 2 arguments required", exception);
  const auto key = string_argument(context, arguments[0], exception);
  if (!key)
    return JSValueMakeUndefined(context);
  auto value = string_argument(context, arguments[1], exception);
  if (!value)
    return JSValueMakeUndefined(context);
  if (!g_store)
    return raise(context, "Error", *g_open_failure, exception);
  auto stored = g_store->set(units_of(key.get()), std::make_unique<js_text>(std::move(value)));
  if (!stored)
    return raise(context, "Error", stored.message(), exception);
  return JSValueMakeUndefined(context);
}

JSValueRef remove_item(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                       const JSValueRef arguments[], JSValueRef *exception) {
  if (count < 1)
    return raise(context, "TypeError", "removeItem: 1 argument required", exception);
  const auto key = string_argument(context, arguments[0], exception);
  if (!key)
    return JSValueMakeUndefined(context);
  if (!g_store)
    return raise(context, "Error", *g_open_failure, exception);
  auto removed = g_store->remove(units_of(key.get()));
  if (!removed)
    return raise(context, "Error", removed.message(), exception);
  return JSValueMakeUndefined(context);
}

// Page scripts can neither replace nor delete what the host put there.
constexpr JSPropertyAttributes fixed =
    kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete;

void add_function(JSContextRef context, JSObjectRef object, const char *name,
                  JSObjectCallAsFunctionCallback callback) {
  const auto key = make_string(name);
  JSObjectRef function = JSObjectMakeFunctionWithCallback(context, key.get(), callback);
  JSObjectSetProperty(context, object, key.get(), function, fixed, nullptr);
}

} // namespace

void define_storage(JSGlobalContextRef context, kv_store *store, const std::string &failure) {
  g_store = store;
  g_open_failure = &failure;
  JSObjectRef storage = JSObjectMake(context, nullptr, nullptr);
  add_function(context, storage, "getItem", get_item);
  add_function(context, storage, "setItem", set_item);
  add_function(context, storage, "removeItem", remove_item);
  const auto name = make_string("__ORVANTA_STORAGE__");
  JSObjectSetProperty(context, JSContextGetGlobalObject(context), name.get(), storage,
                      fixed | kJSPropertyAttributeDontEnum, nullptr);
}

} // namespace orvanta::web_extension
