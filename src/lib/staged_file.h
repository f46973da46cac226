#pragma once

#include "lib/result.h"
#include "lib/unique_fd.h"

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace orvanta {

// The hidden temporaries of unfinished writes, listed in a file of the profile, so that the start
// after a run that could not remove them (killed, crashed) does.
class temporaries_record {
public:
  explicit temporaries_record(std::string file) : m_file(std::move(file)) {}

  void add(const std::string &path);
  void remove(const std::string &path);
  // Removes the temporaries the file lists (only regular files with a temporary's name, reached
  // without following links), then empties it; how many were removed. At start, before any
  // write of this run.
  std::size_t remove_left();

private:
  void save() const; // whole under another name, then renamed into place

  std::string m_file;
  mutable std::mutex m_lock;
  std::multiset<std::string> m_paths;
};

// A file written whole or not at all: the bytes go to a hidden temporary beside the target, which
// is renamed over it only once complete and on disk, so an existing file is never left half
// written and a write that fails or is dropped leaves nothing behind. The folder is opened when the
// write starts, without following links, so the file lands in the folder that was checked even if
// its path is swapped for a link later.
class staged_file {
public:
  // `canonical` as file_scope::check answers it. A folder there is refused ("Is a directory").
  // `record`, when given, lists the temporary while it exists and must outlive the file.
  static result<staged_file> create(const std::string &canonical,
                                    temporaries_record *record = nullptr);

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
  staged_file(unique_fd folder, unique_fd file, std::string folder_path, std::string name,
              std::string temporary, temporaries_record *record);
  void discard();
  void forget_temporary();

  unique_fd m_folder;
  unique_fd m_file;
  std::string m_folder_path;
  std::string m_name;
  std::string m_temporary; // empty once renamed or removed
  temporaries_record *m_record = nullptr;
  std::size_t m_size = 0;
};

// Whether `name` has the form of a temporary: ".{name}.{eight letters or digits}".
bool is_temporary_name(std::string_view name);

} // namespace orvanta
