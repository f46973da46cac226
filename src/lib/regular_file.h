#pragma once

#include "lib/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace orvanta {

// How a file is reached: a link as the last part of its path is followed, or refused.
enum class links { follow, refuse };

// The whole of the regular file `path`, never waiting on it: opened without blocking (a FIFO or a
// device answers at once, and is refused), up to `most` bytes. Nothing when it is not there. The
// failures are "not a regular file" (a link too, under links::refuse) and "larger than {most}".
result<std::optional<std::string>> read_regular_file(const std::string &path, std::size_t most,
                                                     links reach);

// Replaces `folder`/`name` with `bytes` whole or not at all, as every file of the profile is
// written: a temporary "{name}.new" made exclusively (whatever stood under that name, a link or
// a FIFO among them, is removed first, never followed), synced, renamed over the file, the folder
// synced. A failure names the file it failed on ("{path}: {cause}").
result<unit> replace_file(const std::string &folder, const std::string &name,
                          std::string_view bytes, mode_t mode);

} // namespace orvanta
