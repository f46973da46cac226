#pragma once

#include "lib/http_client.h"
#include "lib/http_runtime.h"
#include "lib/response_head.h"
#include "lib/result.h"

#include <memory>
#include <string>
#include <string_view>

namespace orvanta {

// How one POST upstream ended: whole, failed before the final response's head arrived, or failed
// while its body was read. `cause` is the client's description.
struct upstream_end {
  enum class kind { complete, request_failed, body_failed };
  kind what = kind::complete;
  std::string cause;
};

// What a relay does with the upstream's answer; called on the I/O thread, pieces in order, then
// `on_end` once.
class upstream_listener {
public:
  virtual ~upstream_listener() = default;
  // One piece of the final response's body, as the client read it. A paused piece comes again
  // once the runtime resumes paused transfers; a stop ends the transfer as a failed read.
  virtual body_action on_piece(const response_head &head, std::string_view piece) = 0;
  virtual void on_end(const response_head &head, const upstream_end &end) = 0;
};

// Builds the client for `request`; fails with "build client failed: {}". Redirects are followed
// up to 10 while they stay on the request's origin (scheme, host and port); one that leaves it is
// the answer itself.
result<std::unique_ptr<http_transfer>>
make_upstream_transfer(upstream_request request, std::unique_ptr<upstream_listener> listener);

} // namespace orvanta
