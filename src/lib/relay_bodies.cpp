#include "lib/relay_bodies.h"

#include <random>

namespace orvanta {

namespace {

constexpr std::string_view last_suffix = "/last";
// Bodies are kept in blocks of this size, read straight into place: no block is grown or copied.
constexpr std::size_t block_size = std::size_t{1} << 20;

std::string random_ticket() {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::random_device source;
  std::string ticket(32, '0');
  for (auto &c : ticket)
    c = digits[source() % digits.size()];
  return ticket;
}

// The whole body of one request, appended to `pieces` block by block.
result<unit> read_blocks(const upload_reader &read, std::vector<std::string> &pieces) {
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
      block.shrink_to_fit();
      pieces.push_back(std::move(block));
    }
    if (!full)
      return unit{};
  }
}

} // namespace

std::string relay_body_store::open() {
  const std::lock_guard guard(m_lock);
  for (;;) {
    std::string ticket = random_ticket();
    if (m_uploads.try_emplace(ticket).second)
      return ticket;
  }
}

upload_answer relay_body_store::receive(std::string_view method, std::string_view rest,
                                        const upload_reader &read) {
  const bool last = rest.ends_with(last_suffix);
  if (last)
    rest.remove_suffix(last_suffix.size());
  std::vector<std::string> pieces;
  {
    const std::lock_guard guard(m_lock);
    const auto found = m_uploads.find(rest);
    if (found == m_uploads.end())
      return {404, "unknown relay body"};
    if (method != "POST")
      return {405, "a relay body is uploaded with POST"};
    if (found->second.complete)
      return {409, "relay body already uploaded"};
  }
  // Read without the lock: a long piece does not hold up other uploads or calls.
  auto received = read_blocks(read, pieces);
  const std::lock_guard guard(m_lock);
  const auto found = m_uploads.find(rest);
  if (found == m_uploads.end())
    return {404, "unknown relay body"};
  if (!received) {
    m_uploads.erase(found);
    return {500, "relay body upload failed: " + received.message()};
  }
  auto &upload = found->second;
  for (auto &piece : pieces)
    upload.pieces.push_back(std::move(piece));
  upload.complete = last;
  return {};
}

result<request_body> relay_body_store::take(std::string_view ticket) {
  const std::lock_guard guard(m_lock);
  const auto found = m_uploads.find(ticket);
  if (found == m_uploads.end())
    return fail("unknown relay body");
  upload taken = std::move(found->second);
  m_uploads.erase(found);
  if (!taken.complete)
    return fail("relay body not complete");
  return request_body(std::move(taken.pieces));
}

std::size_t relay_body_store::open_count() const {
  const std::lock_guard guard(m_lock);
  return m_uploads.size();
}

} // namespace orvanta
