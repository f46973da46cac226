#pragma once

#include "lib/result.h"
#include "lib/staged_file.h"
#include "lib/tickets.h"
#include "lib/uploads.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// Where the page uploads the text of a file write; a ticket follows.
inline constexpr std::string_view write_prefix = "/__orvanta/write/";

// "failed to write file at path: {path}: {reason}", the one failure text of a write.
std::string write_failure(const std::string &path, const std::string &reason);

// The files the page writes through upload addresses, piece by piece, each at a path checked
// when its address was given. An upload holds two descriptors and a hidden temporary, so at most
// `max_open` stand at once (opening another drops the one idle longest) and one without a piece
// for the idle bound is dropped, its temporary removed. Main thread only.
class write_uploads {
public:
  explicit write_uploads(upload_bounds bounds = write_upload_bounds)
      : m_bounds(bounds), m_uploads(bounds.max_open, bounds.idle) {}

  // Lists this run's temporaries in `file` of the profile, first removing those a previous run
  // left there.
  void keep_record(const std::string &file);
  [[nodiscard]] temporaries_record *record() const { return m_record.get(); }

  // Starts the write of `canonical` (checked), answering its ticket or the failure text, which
  // names `path` as the page gave it.
  result<std::string> open(const std::string &path, const std::string &canonical,
                           upload_clock::time_point now = upload_clock::now());
  // One upload request. `rest` is the address after the prefix: "{ticket}", "{ticket}/last",
  // which completes the file, or "{ticket}/cancel". Any failure ends the upload; the file under
  // the name stays as it was.
  upload_answer receive(std::string_view method, std::string_view rest, const upload_reader &read,
                        std::optional<std::size_t> declared = std::nullopt,
                        upload_clock::time_point now = upload_clock::now());
  // Drops the uploads idle for longer than the bound allows; how many.
  std::size_t expire(upload_clock::time_point now) { return m_uploads.expire(now); }
  // Drops every upload, removing its temporary.
  void clear() { m_uploads.clear(); }
  [[nodiscard]] std::size_t open_count() const { return m_uploads.size(); }

private:
  struct upload {
    staged_file file;
    std::string path; // as the page named it, for the failure texts
  };

  upload_bounds m_bounds;
  std::unique_ptr<temporaries_record> m_record;
  ticket_table<upload> m_uploads;
};

} // namespace orvanta
