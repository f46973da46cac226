#include "web-extension/js_storage.h"

#include "lib/page_secrets.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::web_extension {

namespace {

// One per web process, set before any page can call; when it could not open, every call throws
// the reason instead of the page quietly running on another storage.
kv_store *g_store = nullptr;
const std::string *g_open_failure = nullptr;
// The profile's key for the secret entry; null when there is none (stored as written).
const sealing_key *g_key = nullptr;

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

// The page's strings as pieces of one value; each is the engine's own buffer, as with js_text
// (a one-byte string is widened once, by the thread that first reads it: the writer's).
class js_pieces final : public pieces_text {
public:
  explicit js_pieces(std::vector<js_string_ptr> strings) : m_strings(std::move(strings)) {}

private:
  [[nodiscard]] std::vector<text_units> pieces() const override {
    std::vector<text_units> parts;
    parts.reserve(m_strings.size());
    for (const auto &string : m_strings)
      parts.push_back(units_of(string.get()));
    return parts;
  }
  std::vector<js_string_ptr> m_strings;
};

JSValueRef string_value(JSContextRef context, text_units units) {
  const js_string_ptr text(
      JSStringCreateWithCharacters(reinterpret_cast<const JSChar *>(units.data()), units.size()));
  return JSValueMakeString(context, text.get());
}

JSValueRef key_string(JSContextRef context, const std::u16string &key) {
  return string_value(context, {reinterpret_cast<const std::uint16_t *>(key.data()), key.size()});
}

// A value queued by the page is its own string again; anything else is copied out.
JSValueRef found_value(JSContextRef context, const kv_found &found) {
  if (const auto *own = dynamic_cast<const js_text *>(found.queued))
    return JSValueMakeString(context, own->string());
  return string_value(context, found.queued ? found.queued->units() : found.stored.units());
}

text_units found_units(const kv_found &found) {
  return found.queued ? found.queued->units() : found.stored.units();
}

bool is_secret_entry(text_units key) {
  return std::equal(key.begin(), key.end(), secret_entry.begin(), secret_entry.end());
}

bool opens(text_units sealed) { return g_key && open_sealed(*g_key, secret_entry, sealed).ok(); }

// Sealed in our form or in one this version does not know: either way never read as typed.
bool looks_sealed(text_units units) { return is_sealed(units) || is_unknown_seal(units); }

void report_unreadable(text_units units) {
  static bool told = false;
  if (std::exchange(told, true))
    return;
  if (is_unknown_seal(units))
    std::fputs("storage extension: the saved model settings are sealed in a form this version "
               "does not know; the page starts without them\n",
               stderr);
  else
    std::fputs("storage extension: the saved model settings do not open with this profile's key "
               "(is the keyring unlocked?); the page starts without them\n",
               stderr);
}

// What the page reads from the secret entry: a sealed value opened, one stored as written as it
// is, and nothing for one that does not open with the key at hand.
JSValueRef secret_value(JSContextRef context, const kv_found &found) {
  const text_units units = found_units(found);
  if (!looks_sealed(units))
    return found_value(context, found);
  if (g_key)
    if (auto opened = open_sealed(*g_key, secret_entry, units))
      return string_value(context, *opened);
  report_unreadable(units);
  return JSValueMakeNull(context);
}

// Before the secret entry is replaced: a sealed value that does not open now (the keyring was
// not at hand this start, or a later version sealed it) is kept under another name, so that
// replacing it loses nothing.
result<unit> keep_unreadable_aside() {
  auto current = g_store->get(
      {reinterpret_cast<const std::uint16_t *>(secret_entry.data()), secret_entry.size()});
  if (!current)
    return std::move(current).take_error();
  if (!current->present)
    return unit{};
  const text_units units = found_units(*current);
  if (!looks_sealed(units) || opens(units))
    return unit{};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::u16string aside = unreadable_entry(now);
  g_store->set(
      {reinterpret_cast<const std::uint16_t *>(aside.data()), aside.size()},
      std::make_unique<owned_text>(std::vector<std::uint16_t>(units.begin(), units.end())));
  return unit{};
}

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

// Throws an Error whose name tells the page what kind of failure it is (none: a plain Error).
JSValueRef raise_named(JSContextRef context, const std::string &message, const char *kind,
                       JSValueRef *exception) {
  raise(context, "Error", message, exception);
  if (kind && JSValueIsObject(context, *exception)) {
    const auto name = make_string("name");
    const auto value = make_string(kind);
    JSObjectSetProperty(context, JSValueToObject(context, *exception, nullptr), name.get(),
                        JSValueMakeString(context, value.get()), kJSPropertyAttributeNone, nullptr);
  }
  return JSValueMakeUndefined(context);
}

// A failed read: a damaged value is told from a passing failure the page may try again.
JSValueRef raise_read(JSContextRef context, const std::string &message, kv_read_fault fault,
                      JSValueRef *exception) {
  return raise_named(context, message,
                     fault == kv_read_fault::damaged ? "StorageDamagedError" : nullptr, exception);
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
  auto found = g_store->get(units_of(key.get()));
  if (!found)
    return raise_read(context, found.message(), found.fault(), exception);
  if (!found->present)
    return JSValueMakeNull(context);
  if (is_secret_entry(units_of(key.get())))
    return secret_value(context, *found);
  return found_value(context, *found);
}

// Queues `text` under `key`: the secret entry sealed and on disk before this returns.
JSValueRef store_value(JSContextRef context, JSStringRef key, std::unique_ptr<kv_text> text,
                       JSValueRef *exception) {
  const bool secret = is_secret_entry(units_of(key));
  if (secret) {
    if (auto kept = keep_unreadable_aside(); !kept)
      return raise(context, "Error", kept.message(), exception);
    if (g_key) {
      auto sealed = seal_text(*g_key, secret_entry, text->units());
      if (!sealed)
        return raise(context, "Error", sealed.message(), exception);
      text = std::make_unique<owned_text>(std::move(*sealed));
    }
  }
  // The settings are saved by a click that reports the outcome: their write is on disk, or the
  // failure is thrown, before the call returns (the value is held and retried either way).
  if (!secret) {
    g_store->set(units_of(key), std::move(text));
    return JSValueMakeUndefined(context);
  }
  if (auto stored = g_store->set_now(units_of(key), std::move(text)); !stored)
    return raise_named(context, stored.message(),
                       stored.fault() == kv_write_fault::refused ? "StorageWriteRefusedError"
                                                                 : "StorageWriteHeldError",
                       exception);
  return JSValueMakeUndefined(context);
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
  return store_value(context, key.get(), std::make_unique<js_text>(std::move(value)), exception);
}

// The elements of an array, each made a string as setItem makes its value one; none for what is
// no array (a TypeError is thrown) or an element that throws.
std::optional<std::vector<js_string_ptr>> pieces_argument(JSContextRef context, JSValueRef value,
                                                          JSValueRef *exception) {
  if (!JSValueIsArray(context, value)) {
    raise(context, "TypeError", "setItemPieces: the pieces must be an array", exception);
    return std::nullopt;
  }
  JSObjectRef array = JSValueToObject(context, value, exception);
  const auto length_name = make_string("length");
  const double length =
      array ? JSValueToNumber(context,
                              JSObjectGetProperty(context, array, length_name.get(), nullptr),
                              exception)
            : 0;
  std::vector<js_string_ptr> pieces;
  for (unsigned index = 0; !*exception && index < static_cast<unsigned>(length); ++index) {
    JSValueRef piece = JSObjectGetPropertyAtIndex(context, array, index, exception);
    if (auto string = *exception ? nullptr : string_argument(context, piece, exception))
      pieces.push_back(std::move(string));
  }
  if (*exception)
    return std::nullopt;
  return pieces;
}

// setItem(key, pieces.join('')), where the page never joins them: a text it built of many pieces
// (the notes, block by block) would otherwise be copied into one string on the page's thread.
JSValueRef set_item_pieces(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                           const JSValueRef arguments[], JSValueRef *exception) {
  if (count < 2)
    return raise(context, "TypeError", "setItemPieces: 2 arguments required", exception);
  const auto key = string_argument(context, arguments[0], exception);
  if (!key)
    return JSValueMakeUndefined(context);
  auto pieces = pieces_argument(context, arguments[1], exception);
  if (!pieces)
    return JSValueMakeUndefined(context);
  return store_value(context, key.get(), std::make_unique<js_pieces>(std::move(*pieces)),
                     exception);
}

JSValueRef remove_item(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                       const JSValueRef arguments[], JSValueRef *exception) {
  if (count < 1)
    return raise(context, "TypeError", "removeItem: 1 argument required", exception);
  const auto key = string_argument(context, arguments[0], exception);
  if (!key)
    return JSValueMakeUndefined(context);
  if (is_secret_entry(units_of(key.get())))
    if (auto kept = keep_unreadable_aside(); !kept)
      return raise(context, "Error", kept.message(), exception);
  g_store->remove(units_of(key.get()));
  return JSValueMakeUndefined(context);
}

// keys(prefix): the stored and pending keys that begin with it, in code unit order.
JSValueRef list_keys(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                     const JSValueRef arguments[], JSValueRef *exception) {
  if (count < 1)
    return raise(context, "TypeError", "keys: 1 argument required", exception);
  const auto prefix = string_argument(context, arguments[0], exception);
  if (!prefix)
    return JSValueMakeUndefined(context);
  auto found = g_store->keys(units_of(prefix.get()));
  if (!found)
    return raise_read(context, found.message(), found.fault(), exception);
  std::vector<JSValueRef> names;
  names.reserve(found->size());
  for (const auto &key : *found)
    names.push_back(key_string(context, key));
  return JSObjectMakeArray(context, names.size(), names.data(), exception);
}

// writeFailure(): why writes fail while anything is held after a failure, else null.
JSValueRef write_failure(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                         JSValueRef *) {
  const auto failure = g_store->write_failure();
  if (!failure)
    return JSValueMakeNull(context);
  const auto text = make_string(failure->c_str());
  return JSValueMakeString(context, text.get());
}

// refusedKeys(): [{ key, failure }] for each key the database refused for good in this run.
JSValueRef refused_keys(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                        JSValueRef *exception) {
  const auto key_name = make_string("key");
  const auto failure_name = make_string("failure");
  std::vector<JSValueRef> items;
  for (const auto &refused : g_store->refused()) {
    JSObjectRef item = JSObjectMake(context, nullptr, nullptr);
    const auto failure = make_string(refused.failure.c_str());
    JSObjectSetProperty(context, item, key_name.get(), key_string(context, refused.key),
                        kJSPropertyAttributeNone, nullptr);
    JSObjectSetProperty(context, item, failure_name.get(),
                        JSValueMakeString(context, failure.get()), kJSPropertyAttributeNone,
                        nullptr);
    items.push_back(item);
  }
  return JSObjectMakeArray(context, items.size(), items.data(), exception);
}

// Every entry point goes through this: with no store (it could not open), each call throws why.
template <JSObjectCallAsFunctionCallback call>
JSValueRef with_store(JSContextRef context, JSObjectRef function, JSObjectRef self, size_t count,
                      const JSValueRef arguments[], JSValueRef *exception) {
  if (!g_store)
    return raise(context, "Error", *g_open_failure, exception);
  return call(context, function, self, count, arguments, exception);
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

void define_storage(JSGlobalContextRef context, kv_store *store, const std::string &failure,
                    const sealing_key *key) {
  g_store = store;
  g_open_failure = &failure;
  g_key = key;
  JSObjectRef storage = JSObjectMake(context, nullptr, nullptr);
  add_function(context, storage, "getItem", with_store<get_item>);
  add_function(context, storage, "setItem", with_store<set_item>);
  add_function(context, storage, "setItemPieces", with_store<set_item_pieces>);
  add_function(context, storage, "removeItem", with_store<remove_item>);
  add_function(context, storage, "keys", with_store<list_keys>);
  add_function(context, storage, "writeFailure", with_store<write_failure>);
  add_function(context, storage, "refusedKeys", with_store<refused_keys>);
  const auto name = make_string("__ORVANTA_STORAGE__");
  JSObjectSetProperty(context, JSContextGetGlobalObject(context), name.get(), storage,
                      fixed | kJSPropertyAttributeDontEnum, nullptr);
}

} // namespace orvanta::web_extension
