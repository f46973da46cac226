/*
 * Keeps request bodies uploaded in pieces for later relay calls, keyed by ticket, and charges
 * every held byte to a shared budget. A body is opened empty, filled by one or more POSTs to its
 * address, each read outside the lock into 1 MiB blocks, and at last taken whole by a call; an
 * inline body is charged to the same budget. A refused piece erases the whole upload, so a partly
 * received body is never taken.
 */
#include "lib/relay_bodies.h"

#include <algorithm>

namespace orvanta {

namespace {

// Bodies are kept in blocks of this size, read straight into place: no block is grown or copied.
constexpr std::size_t block_size = std::size_t{1} << 20;

// The whole body of one request, appended to `pieces` block by block.
result<unit> read_blocks(limited_reader &read, std::vector<std::string> &pieces) {
  // Each pass fills one fresh block until it is full or the reader gives zero; a full block means
  // more may follow, a short one ends the body. A body of 2.5 MiB makes blocks of 1 MiB, 1 MiB and
  // 0.5 MiB; one of exactly 1 MiB takes a second pass that reads nothing and adds nothing.
  for (;;) {
    std::string block(block_size, '\0');
    std::size_t filled = 0;
    while (filled < block.size()) {
      auto got = read(block.data() + filled, block.size() - filled);
      if (!got)
        return std::move(got).take_error();
      if (*got == 0)
        break;
      filled += *got;
    }
    block.resize(filled);
    const bool full = filled == block_size;
    if (filled > 0) {
      // A short last block is shrunk, so its unused room is not kept.
      block.shrink_to_fit();
      pieces.push_back(std::move(block));
    }
    if (!full)
      return unit{};
  }
}

} // namespace

std::string relay_body_store::open(upload_clock::time_point now) {
  const std::lock_guard guard(m_lock);
  upload fresh;
  fresh.held = budget_hold(m_budget);
  return m_uploads.add(std::move(fresh), now);
}

upload_answer relay_body_store::receive(std::string_view method, std::string_view rest,
                                        const upload_reader &read,
                                        std::optional<std::size_t> declared,
                                        upload_clock::time_point now) {
  const auto [ticket, last, cancel] = parse_upload_address(rest);
  {
    const std::lock_guard guard(m_lock);
    const upload *found = m_uploads.find(ticket);
    if (!found)
      return {404, "unknown relay body"};
    if (method != "POST")
      return {405, "a relay body is uploaded with POST"};
    // A cancel ends the upload whatever it received so far, and answers as a success does.
    if (cancel) {
      m_uploads.erase(ticket);
      return {};
    }
    if (found->complete)
      return {409, "relay body already uploaded"};
    m_uploads.touch(ticket, now);
  }
  // Read without the lock: a long piece does not hold up other uploads or calls.
  std::vector<std::string> pieces;
  limited_reader limited(read, m_bounds.max_piece, declared);
  auto received = read_blocks(limited, pieces);
  std::size_t size = 0;
  for (const auto &piece : pieces)
    size += piece.size();
  const std::lock_guard guard(m_lock);
  // Looked up again under the lock: the upload may have been cancelled, expired or taken while the
  // piece was read.
  upload *found = m_uploads.find(ticket);
  if (!found)
    return {404, "unknown relay body"};
  auto &upload = *found;
  upload_answer refused;
  // A read error becomes 413 only when the limited reader went past its bound; any other read
  // error becomes 500.
  if (!received)
    refused = {limited.over() ? 413 : 500, received.message()};
  else if (upload.held.bytes() + size > m_bounds.max_body)
    refused = {413, body_too_large()};
  else if (!upload.held.grow(size))
    refused = {507, held_too_much()};
  if (refused.status != 200) {
    // Any refusal drops the whole upload, so no call can take a body with a piece missing.
    m_uploads.erase(ticket);
    refused.text = "relay body upload failed: " + refused.text;
    return refused;
  }
  for (auto &piece : pieces)
    upload.pieces.push_back(std::move(piece));
  // Only a piece sent as the last one marks the body complete, and take refuses the body before
  // that.
  upload.complete = last;
  m_uploads.touch(ticket, now);
  return {};
}

result<request_body> relay_body_store::take(std::string_view ticket) {
  const std::lock_guard guard(m_lock);
  // The upload is removed before its completeness is checked, so a call that names an unfinished
  // body uses it up.
  auto taken = m_uploads.take(ticket);
  if (!taken)
    return fail("unknown relay body");
  if (!taken->complete)
    return fail("relay body not complete");
  return request_body(std::move(taken->pieces), std::move(taken->held));
}

result<request_body> relay_body_store::hold_inline(std::string body) {
  // Checked before the budget is charged, so an inline body over max_body never counts against the
  // budget.
  if (body.size() > m_bounds.max_body)
    return fail(body_too_large());
  budget_hold held(m_budget);
  if (!held.grow(body.size()))
    return fail(held_too_much());
  return request_body(std::move(body), std::move(held));
}

std::string relay_body_store::body_too_large() const {
  return "a body larger than " + size_text(m_bounds.max_body) + " is refused";
}

std::string relay_body_store::held_too_much() const {
  return "the relay bodies held at once would pass " + size_text(m_bounds.max_total);
}

std::size_t relay_body_store::expire(upload_clock::time_point now) {
  const std::lock_guard guard(m_lock);
  return m_uploads.expire(now);
}

void relay_body_store::clear() {
  const std::lock_guard guard(m_lock);
  m_uploads.clear();
}

std::size_t relay_body_store::open_count() const {
  const std::lock_guard guard(m_lock);
  return m_uploads.size();
}

// Read from the shared budget without taking the store's lock.
std::size_t relay_body_store::held_bytes() const { return m_budget->held(); }

} // namespace orvanta
