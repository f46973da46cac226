#pragma once

#include "lib/result.h"

#include <optional>
#include <string>

namespace orvanta {

// The profile's identity: a random id written into the data folder at the first start, so what
// is kept for the profile outside it (its key in the keyring) follows the folder wherever it is
// moved, copied or restored to.
inline constexpr char profile_id_file[] = "profile-id";

// The id the folder holds; nothing when it has none (a new profile, or one an older version
// made) or its file is damaged.
std::optional<std::string> read_profile_id(const std::string &data_dir);

// A new random id: 32 lower-case hex digits.
result<std::string> new_profile_id();

// Writes `id` into the folder whole or not at all (a temporary renamed over the file, synced).
result<unit> write_profile_id(const std::string &data_dir, const std::string &id);

} // namespace orvanta
