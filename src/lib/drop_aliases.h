#pragma once

#include "lib/result.h"
#include "lib/unique_fd.h"

#include <cstddef>
#include <string>

namespace orvanta {

// The folder, in the temporary folder, that holds the links standing in for dropped paths that
// are not UTF-8. Its name carries the process id and the running instance holds a lock on it, so
// a later start can tell a folder a killed run left from one in use.
struct drop_alias_root {
  std::string path;
  unique_fd lock; // held while the folder is in use
};

inline constexpr const char *drop_alias_prefix = "orvanta-drops-";

// Makes a new, locked alias folder in `temporary_folder`.
result<drop_alias_root> make_drop_alias_root(const std::string &temporary_folder);

// Removes the alias folders in `temporary_folder` that belong to this user and that no running
// instance holds: their links and numbered folders, nothing else. How many went.
std::size_t remove_stale_drop_aliases(const std::string &temporary_folder);

// Removes one alias folder of ours: the links in its numbered folders, those, then itself.
void remove_drop_alias_folder(int parent, const std::string &name);

} // namespace orvanta
