#include "platform/gtk/profile_key.h"

#include "platform/gtk/gobject.h"

#include <libsecret/secret.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace orvanta::gtk {

namespace {

// The item's attribute is the profile folder, so each profile has its own key and the keyring
// shows which folder an item belongs to.
const SecretSchema *key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{}; // the attribute list ends at the first unnamed entry
    made.name = "com.orvanta.app.ProfileKey";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

struct password_free {
  void operator()(gchar *password) const { secret_password_free(password); }
};

std::string canonical(const std::string &path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  return real ? std::string(real.get()) : path;
}

} // namespace

result<sealing_key> profile_sealing_key(const std::string &data_dir, const std::string &product) {
  const std::string profile = canonical(data_dir);
  GError *raw = nullptr;
  const std::unique_ptr<gchar, password_free> stored(secret_password_lookup_sync(
      key_schema(), nullptr, &raw, "profile", profile.c_str(), nullptr));
  if (gerror_ptr failure(raw); failure)
    return fail(std::string("the keyring cannot be read: ") + failure->message);
  if (stored) {
    if (auto key = decode_sealing_key(stored.get()))
      return *key;
    return fail("the keyring's key for this profile is damaged");
  }
  auto key = new_sealing_key();
  if (!key)
    return key;
  const std::string label = product + " profile key (" + profile + ")";
  const std::string text = encode_sealing_key(*key);
  if (!secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                  text.c_str(), nullptr, &raw, "profile", profile.c_str(),
                                  nullptr)) {
    const gerror_ptr failure(raw);
    return fail(std::string("the keyring cannot keep a key: ") +
                (failure ? failure->message : "refused"));
  }
  return key;
}

} // namespace orvanta::gtk
