#pragma once

#include "lib/result.h"
#include "lib/sealing.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// The page's entry that holds the services' credentials (the model settings): the one entry kept
// sealed at rest once the profile has a key.
inline constexpr std::u16string_view secret_entry = u"orvanta-model-settings";

// Where a sealed value that does not open is kept before anything replaces it: the entry's name,
// "-unreadable-" and the time in milliseconds.
std::u16string unreadable_entry(std::int64_t now_ms);
// The time in an unreadable_entry() name; nothing for any other name.
std::optional<std::int64_t> unreadable_entry_time(std::u16string_view name);

// The keys a start has at hand: the profile's own, and a way to ask for the others the keyring
// holds (a moved profile's earlier key, say), asked only when a set-aside record needs them.
struct secrets_keys {
  sealing_key own;
  std::function<std::vector<sealing_key>()> others;
};

enum class secrets_outcome {
  nothing_stored, // no settings yet
  sealed,         // already sealed with this key
  sealed_now,     // was stored as typed; now sealed, and the old text is gone from the files
  set_aside,      // sealed with another key: kept under unreadable_entry(), the page starts without
  unknown_form,   // sealed in a form this version does not know: kept aside the same way
};

struct secrets_report {
  secrets_outcome found;
  // When there was no record (or it was just set aside), the newest set-aside one that a key at
  // hand opens is the record again, sealed with the profile's key: the time it was set aside.
  std::optional<std::int64_t> reopened;
};

// Run before the page loads, with the profile's key and nothing else holding the database. A
// value stored as typed (an older profile, or a start without a keyring) is sealed, the log that
// still holds its old text is emptied and the older per-key folder's copy of it is removed; a
// value that does not open is set aside. A record present is never replaced by a set-aside one:
// it was saved after every one of them.
result<secrets_report> seal_page_secrets(const std::string &database, const secrets_keys &keys,
                                         const std::string &legacy_folder, std::int64_t now_ms);

} // namespace orvanta
