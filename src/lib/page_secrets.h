#pragma once

#include "lib/result.h"
#include "lib/sealing.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta {

// The page's entry that holds the services' credentials (the model settings): the one entry kept
// sealed at rest once the profile has a key.
inline constexpr std::u16string_view secret_entry = u"orvanta-model-settings";

// Where a sealed value that does not open is kept before anything replaces it: the entry's name,
// "-unreadable-" and the time in milliseconds.
std::u16string unreadable_entry(std::int64_t now_ms);

enum class secrets_outcome {
  nothing_stored, // no settings yet
  sealed,         // already sealed with this key
  sealed_now,     // was stored as typed; now sealed, and the old text is gone from the files
  set_aside,      // sealed with another key: kept under unreadable_entry(), the page starts without
};

// Run before the page loads, with the profile's key and nothing else holding the database. A
// value stored as typed (an older profile, or a start without a keyring) is sealed, the log that
// still holds its old text is emptied and the older per-key folder's copy of it is removed; a
// value sealed with another key is set aside.
result<secrets_outcome> seal_page_secrets(const std::string &database, const sealing_key &key,
                                          const std::string &legacy_folder, std::int64_t now_ms);

} // namespace orvanta
