#pragma once

#include "lib/result.h"
#include "lib/sealing.h"

#include <string>

namespace orvanta::gtk {

// The key that seals the profile's credentials at rest, from the desktop's keyring (the Secret
// Service), one item per profile folder; made and kept there on the first start. Fails with the
// reason when there is no keyring to ask or it refuses.
result<sealing_key> profile_sealing_key(const std::string &data_dir, const std::string &product);

} // namespace orvanta::gtk
