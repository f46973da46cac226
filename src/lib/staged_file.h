#pragma once

#include "lib/result.h"
#include "lib/unique_fd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta {

// A file written whole or not at all: the bytes go to a hidden temporary beside the target, which
// is renamed over it only once complete and on disk, so an existing file is never left half
// written and a write that fails or is dropped leaves nothing behind. The folder is opened when the
// write starts, without following links, so the file lands in the folder that was checked even if
// its path is swapped for a link later.
class staged_file {
public:
  // `canonical` as file_scope::check answers it.
  static result<staged_file> create(const std::string &canonical);

  staged_file(staged_file &&other) noexcept;
  staged_file &operator=(staged_file &&other) noexcept;
  staged_file(const staged_file &) = delete;
  staged_file &operator=(const staged_file &) = delete;
  ~staged_file(); // removes the temporary unless committed

  result<unit> append(std::string_view bytes);
  // Flushes the temporary to disk and renames it over the target. Once only.
  result<unit> commit();
  [[nodiscard]] std::size_t size() const { return m_size; }

private:
  staged_file(unique_fd folder, unique_fd file, std::string name, std::string temporary);
  void discard();

  unique_fd m_folder;
  unique_fd m_file;
  std::string m_name;
  std::string m_temporary; // empty once renamed or removed
  std::size_t m_size = 0;
};

} // namespace orvanta
