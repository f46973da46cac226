#pragma once

#include "lib/byte_budget.h"
#include "lib/http_client.h"
#include "lib/result.h"
#include "lib/tickets.h"
#include "lib/uploads.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// Where the page uploads a relay call's body; a ticket follows.
inline constexpr std::string_view relay_body_prefix = "/__orvanta/relay-body/";

// Large relay bodies, handed over through one-shot upload addresses rather than inside the call's
// message, whose transfer costs WebKit two to three times the text. The page opens an upload, POSTs
// the body to its address in pieces (the last one to "{address}/last"), then names the upload in
// one relay call, which takes the body and sends it from the pieces it arrived in. What it holds
// is bounded (relay_upload_bounds); "{address}/cancel" drops an upload. A body stays counted in
// the total until the call that took it has ended, and so does a body sent inside a call's
// payload, which has the same bound as an uploaded one. Thread-safe.
class relay_body_store {
public:
  explicit relay_body_store(upload_bounds bounds = relay_upload_bounds)
      : m_bounds(bounds), m_budget(std::make_shared<byte_budget>(bounds.max_total)),
        m_uploads(bounds.max_open, bounds.idle) {}

  // A new upload's ticket: unguessable, good for one body and one call. Past the bound on open
  // uploads the one idle longest is dropped.
  std::string open(upload_clock::time_point now = upload_clock::now());
  // One upload request. `rest` is the address after the prefix: "{ticket}", "{ticket}/last" or
  // "{ticket}/cancel"; `declared` its body's length when the request gave one. A failed or
  // refused piece ends the upload.
  upload_answer receive(std::string_view method, std::string_view rest, const upload_reader &read,
                        std::optional<std::size_t> declared = std::nullopt,
                        upload_clock::time_point now = upload_clock::now());
  // The completed body of `ticket`, taken out: a ticket serves one call. An unfinished upload is
  // dropped and refused.
  result<request_body> take(std::string_view ticket);
  // A body that came inside a call's payload, counted like an uploaded one; refused ("a body
  // larger than 64 MiB is refused", "the relay bodies held at once would pass 256 MiB") past the
  // bounds.
  result<request_body> hold_inline(std::string body);
  // Drops the uploads without a request for longer than the bound allows; how many.
  std::size_t expire(upload_clock::time_point now);
  // Drops every upload (the page that opened them is gone); calls under way keep their bodies.
  void clear();
  // Uploads opened and not yet taken; the bytes they and the bodies of calls under way hold.
  [[nodiscard]] std::size_t open_count() const;
  [[nodiscard]] std::size_t held_bytes() const;

private:
  struct upload {
    std::vector<std::string> pieces;
    budget_hold held;
    bool complete = false;
  };

  [[nodiscard]] std::string body_too_large() const;
  [[nodiscard]] std::string held_too_much() const;

  upload_bounds m_bounds;
  std::shared_ptr<byte_budget> m_budget;
  mutable std::mutex m_lock; // the table is not thread-safe itself
  ticket_table<upload> m_uploads;
};

} // namespace orvanta
