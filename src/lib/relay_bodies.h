#pragma once

#include "lib/http_client.h"
#include "lib/result.h"

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orvanta {

// Where the page uploads a relay call's body; a ticket follows.
inline constexpr std::string_view relay_body_prefix = "/__orvanta/relay-body/";

// Reads the next bytes of an upload's body into `out`: the count, 0 at its end.
using upload_reader = std::function<result<std::size_t>(char *out, std::size_t room)>;

// What an upload request is answered with: a status and a plain text ("" when it went well).
struct upload_answer {
  int status = 200;
  std::string text;
};

// Large relay bodies, handed over through one-shot upload addresses rather than inside the call's
// message, whose transfer costs WebKit two to three times the text. The page opens an upload, POSTs
// the body to its address in pieces (the last one to "{address}/last"), then names the upload in
// one relay call, which takes the body and sends it from the pieces it arrived in. Thread-safe.
class relay_body_store {
public:
  // A new upload's ticket: unguessable, good for one body and one call.
  std::string open();
  // One upload request. `rest` is the address after the prefix: "{ticket}" or "{ticket}/last".
  // A failed read ends the upload.
  upload_answer receive(std::string_view method, std::string_view rest, const upload_reader &read);
  // The completed body of `ticket`, taken out: a ticket serves one call. An unfinished upload is
  // dropped and refused.
  result<request_body> take(std::string_view ticket);
  // Uploads opened and not yet taken.
  [[nodiscard]] std::size_t open_count() const;

private:
  struct upload {
    std::vector<std::string> pieces;
    bool complete = false;
  };

  mutable std::mutex m_lock;
  std::map<std::string, upload, std::less<>> m_uploads;
};

} // namespace orvanta
