#pragma once

#include "lib/result.h"
#include "lib/unique_fd.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// The paths the page may read and write: only what the user dropped on the window or chose in a
// dialog since start. Every path is canonicalised (symlinks, "..") before it is added or matched.
class file_scope {
public:
  // A dropped folder grants everything below it; a file grants itself.
  void allow_dropped(const std::string &path);
  void allow_file(const std::string &path);
  void allow_tree(const std::string &path);

  // The canonical form of `path` when it lies inside the scope, else the refusal.
  [[nodiscard]] result<std::string> check(const std::string &path) const;

private:
  struct entry {
    std::string path;
    bool tree;
  };
  mutable std::mutex m_mutex;
  std::vector<entry> m_entries;
};

// Opens a regular file for reading by its canonical path (from file_scope::check) without following
// any symlink on the way, so a file swapped for a link after the check is refused rather than read.
// The descriptor then stays the checked file whatever later happens to the name.
result<unique_fd> open_checked_file(const std::string &canonical);

// Canonical absolute form: symlinks and ".." resolved; for a path that does not exist yet (a file
// about to be written) its folder is resolved and the name appended.
result<std::string> canonical_path(const std::string &path);

} // namespace orvanta
