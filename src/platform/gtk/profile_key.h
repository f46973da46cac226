#pragma once

#include "lib/result.h"
#include "lib/sealing.h"

#include <string>
#include <vector>

namespace orvanta::gtk {

// The key that seals the profile's credentials at rest, from the desktop's keyring (the Secret
// Service), one item per profile, found by the id the profile holds; made and kept there on the
// first start. Fails with the reason when there is no keyring to ask or it refuses.
result<sealing_key> profile_sealing_key(const std::string &data_dir, const std::string &product);

// Every profile key the keyring holds (this profile's too), to open a record set aside earlier;
// none when the keyring cannot be read.
std::vector<sealing_key> keyring_sealing_keys();

} // namespace orvanta::gtk
