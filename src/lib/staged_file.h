#pragma once

#include "lib/result.h"
#include "lib/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// What makes a file the very one the host made: a name can come to stand for another file (the
// user's own, of the same form), its device, inode, the inode's generation (new at every reuse of
// the inode) and birth time cannot. Zero where the file system keeps none.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t generation = 0;
  std::int64_t born_seconds = 0;
  std::uint32_t born_nanoseconds = 0;
  bool operator==(const file_identity &) const = default;
};

// The identity of the regular file `name` in `folder` (the link itself, never what it names;
// `name` empty: `folder` is the file's own descriptor); nothing for any other kind of file.
std::optional<file_identity> identity_at(int folder, const std::string &name);

// The record's text: one "{device} {inode} {generation} {born seconds} {born nanoseconds} {path}"
// per temporary, each ended by a NUL (a file name may hold a line break, never a NUL).
std::string format_temporaries(const std::map<std::string, file_identity> &temporaries);
// The temporaries the text lists; an entry damaged, unended or without an identity (an older
// record's bare path) is left out, so what it names is never removed.
std::map<std::string, file_identity> parse_temporaries(std::string_view text);

// The hidden temporaries of unfinished writes, listed with their identities in a file of the
// profile, so that the start after a run that could not remove them (killed, crashed) does.
class temporaries_record {
public:
  // A record larger than this is refused unread: the host lists a few temporaries at once (one
  // per open write upload), each under a path of at most 4 KiB.
  static constexpr std::size_t most_bytes = std::size_t{1} << 20;

  explicit temporaries_record(const std::string &file);

  void add(const std::string &path, const file_identity &identity);
  void remove(const std::string &path);
  // Removes the temporaries the file and the list beside it name that are still the very files
  // the host made (regular files with a temporary's name and the identity recorded, reached
  // without following links), then empties them; how many were removed. A file that is no
  // regular one or past most_bytes is not read (said on standard error). At start, before any
  // write of this run.
  std::size_t remove_left();

private:
  // As every file of the profile is written (see replace_file). When the record's name cannot
  // be written (a folder stands there), said on standard error once, and the list goes to
  // "{record}.beside" until the record can be written again.
  void save();
  [[nodiscard]] std::string beside_name() const { return m_name + ".beside"; }

  std::string m_folder;
  std::string m_name;
  mutable std::mutex m_lock;
  std::map<std::string, file_identity> m_temporaries;
  bool m_beside_used = false; // the list beside may hold entries: emptied with the record
  std::string m_failure;      // the last failure said, so a failing record is said once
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
              std::string temporary, file_identity identity, temporaries_record *record);
  void discard();
  void forget_temporary();

  unique_fd m_folder;
  unique_fd m_file;
  std::string m_folder_path;
  std::string m_name;
  std::string m_temporary;  // empty once renamed or removed
  file_identity m_identity; // of the temporary, checked before it is used or removed
  temporaries_record *m_record = nullptr;
  std::size_t m_size = 0;
};

// Moves the temporary `name` in `folder` to a fresh name of the same form and answers it when the
// file moved is `identity`; moves another file back and answers nothing. What is then done to the
// fresh name is done to the file that was checked.
std::optional<std::string> move_checked(int folder, const std::string &name,
                                        const file_identity &identity);

// Whether `name` has the form of a temporary: ".{name}.{eight letters or digits}".
bool is_temporary_name(std::string_view name);

} // namespace orvanta
