/*
 * Runs the file writes the page uploads piece by piece: open creates a staged file and files it in
 * the ticket table, and receive streams each request body through a limited_reader into that file,
 * committing it on the last piece. Cancel, any failure and completion erase the ticket, and a
 * piece that went well renews its idle time, so an upload lives only while pieces keep coming.
 */
#include "lib/write_uploads.h"

namespace orvanta {

namespace {

constexpr std::size_t read_size = std::size_t{1} << 16;

} // namespace

std::string write_failure(const std::string &path, const std::string &reason) {
  return "failed to write file at path: " + path + ": " + reason;
}

void write_uploads::keep_record(const std::string &file) {
  // A second call replaces the record; files opened before the first call were given a null
  // record.
  m_record = std::make_unique<temporaries_record>(file);
  m_record->remove_left();
}

result<std::string> write_uploads::open(const std::string &path, const std::string &canonical,
                                        upload_clock::time_point now) {
  // Idle uploads are dropped first, so they do not count against the open bound when the new one
  // is added.
  expire(now);
  auto file = staged_file::create(canonical, m_record.get());
  if (!file)
    return fail(write_failure(path, file.message()));
  return m_uploads.add(upload{std::move(*file), path}, now);
}

upload_answer write_uploads::receive(std::string_view method, std::string_view rest,
                                     const upload_reader &read, std::optional<std::size_t> declared,
                                     upload_clock::time_point now) {
  const auto [ticket, last, cancel] = parse_upload_address(rest);
  upload *found = m_uploads.find(ticket);
  // A wrong method gets the same 404 as an unknown ticket, and the upload is left neither erased
  // nor touched.
  if (!found || method != "POST")
    return {404, "unknown write ticket"};
  if (cancel) {
    // Cancelling reads none of the body and answers the default 200 with no text.
    m_uploads.erase(ticket);
    return {};
  }
  staged_file &file = found->file;
  // The bound applies to this one request's body, not to the whole file.
  limited_reader limited(read, m_bounds.max_piece, declared);
  // One buffer of 65536 bytes is reused for every read of this request.
  std::string buffer(read_size, '\0');
  result<unit> written = unit{};
  // The loop ends on a zero-count read (the body's end), a failed read, or a failed append.
  while (written) {
    auto got = limited(buffer.data(), buffer.size());
    if (!got) {
      written = std::move(got).take_error();
      break;
    }
    if (*got == 0)
      break;
    written = file.append(std::string_view(buffer.data(), *got));
  }
  // The file is committed only after the last piece's whole body was written.
  if (written && last)
    written = file.commit();
  upload_answer answer;
  if (!written)
    answer = {limited.over() ? 413 : 500, write_failure(found->path, written.message())};
  if (!written || last)
    m_uploads.erase(ticket); // an unfinished file is removed with its ticket
  else
    m_uploads.touch(ticket, now);
  return answer;
}

} // namespace orvanta
