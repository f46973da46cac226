#include "platform/gtk/profile_key.h"

#include "lib/profile_id.h"
#include "platform/gtk/gobject.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>

namespace orvanta::gtk {

namespace {

// An item is found by the profile's id, written in the profile, so the key follows the folder.
// Items that versions before the id made carry the profile's canonical path instead; they are
// looked up once, for a profile that has no id yet.
const SecretSchema *key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{}; // the attribute list ends at the first unnamed entry
    made.name = "com.orvanta.app.ProfileKey";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"profile-id", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING};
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

// The key of the item whose `attribute` is `value`; nothing when there is none.
result<std::optional<sealing_key>> look_up(const char *attribute, const std::string &value) {
  GError *raw = nullptr;
  const std::unique_ptr<gchar, password_free> stored(
      secret_password_lookup_sync(key_schema(), nullptr, &raw, attribute, value.c_str(), nullptr));
  if (gerror_ptr failure(raw); failure)
    return fail(std::string("the keyring cannot be read: ") + failure->message);
  if (!stored)
    return std::optional<sealing_key>{};
  if (auto key = decode_sealing_key(stored.get()))
    return std::optional(*key);
  return fail("the keyring's key for this profile is damaged");
}

result<unit> keep(const sealing_key &key, const std::string &id, const std::string &label) {
  GError *raw = nullptr;
  const std::string text = encode_sealing_key(key);
  if (!secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                  text.c_str(), nullptr, &raw, "profile-id", id.c_str(), nullptr)) {
    const gerror_ptr failure(raw);
    return fail(std::string("the keyring cannot keep a key: ") +
                (failure ? failure->message : "refused"));
  }
  return unit{};
}

// A profile without an id: the key an older version kept under its path, else a new one, is kept
// under a new id, and the id is written into the folder only once the keyring has the key.
result<sealing_key> first_key(const std::string &data_dir, const std::string &product) {
  const std::string profile = canonical(data_dir);
  auto id = new_profile_id();
  if (!id)
    return std::move(id).take_error();
  auto earlier = look_up("profile", profile);
  if (!earlier)
    return std::move(earlier).take_error();
  auto key = *earlier ? result<sealing_key>(**earlier) : new_sealing_key();
  if (!key)
    return key;
  const std::string label = product + " profile key (" + profile + ")";
  if (auto kept = keep(*key, *id, label); !kept) {
    if (*earlier)
      return key; // the older item still serves this start; moving to the id is tried next time
    return std::move(kept).take_error();
  }
  if (auto written = write_profile_id(data_dir, *id); !written)
    g_printerr("%s\n", written.message().c_str()); // the next start moves to an id again
  return key;
}

} // namespace

result<sealing_key> profile_sealing_key(const std::string &data_dir, const std::string &product) {
  const auto id = read_profile_id(data_dir);
  if (!id)
    return first_key(data_dir, product);
  auto found = look_up("profile-id", *id);
  if (!found)
    return std::move(found).take_error();
  if (*found)
    return **found;
  // The keyring lost the key (reset, or another machine's): a new one seals from now on.
  auto key = new_sealing_key();
  if (!key)
    return key;
  if (auto kept = keep(*key, *id, product + " profile key (" + canonical(data_dir) + ")"); !kept)
    return std::move(kept).take_error();
  return key;
}

std::vector<sealing_key> keyring_sealing_keys() {
  GError *raw = nullptr;
  // Every item of ours, whichever attribute it carries.
  GList *found = secret_password_search_sync(
      key_schema(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &raw, nullptr);
  const gerror_ptr failure(raw); // no keys to try, as with none kept
  std::vector<sealing_key> keys;
  for (GList *each = found; each; each = each->next) {
    auto *item = static_cast<SecretRetrievable *>(each->data);
    GError *unread = nullptr;
    SecretValue *value = secret_retrievable_retrieve_secret_sync(item, nullptr, &unread);
    const gerror_ptr skipped(unread);
    if (!value)
      continue;
    if (const gchar *text = secret_value_get_text(value))
      if (auto key = decode_sealing_key(text))
        keys.push_back(*key);
    secret_value_unref(value);
  }
  g_list_free_full(found, g_object_unref);
  return keys;
}

} // namespace orvanta::gtk
