#pragma once

#include "lib/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// A profile's key for the values kept sealed at rest (AES-256-GCM). The key itself lives in the
// desktop's keyring, never in the profile.
using sealing_key = std::array<std::uint8_t, 32>;

// What a sealed value starts with; any other value is stored as the page wrote it.
inline constexpr std::u16string_view sealed_prefix = u"orvanta-sealed:1:";
// What every sealed form starts with, this one and any later version's; the page's own records
// never do (they are JSON).
inline constexpr std::u16string_view sealed_family = u"orvanta-sealed:";

result<sealing_key> new_sealing_key();

// The key as the keyring keeps it (base64), and back; nothing for text that is not one.
std::string encode_sealing_key(const sealing_key &key);
std::optional<sealing_key> decode_sealing_key(std::string_view text);

bool is_sealed(std::span<const std::uint16_t> text);
// Sealed, but in a form this host does not know (a later version's, say): it can neither open it
// nor take it for text stored as typed.
bool is_unknown_seal(std::span<const std::uint16_t> text);

// `text` (UTF-16 units, kept exactly, lone surrogates too) sealed for the entry `name`: the
// prefix, then base64 of nonce, ciphertext and tag, as UTF-16 units. A fresh nonce each time.
result<std::vector<std::uint16_t>> seal_text(const sealing_key &key, std::u16string_view name,
                                             std::span<const std::uint16_t> text);

// The units `seal_text` sealed for `name` under `key`. Fails for another key or name, and for
// any change to the sealed text.
result<std::vector<std::uint16_t>> open_sealed(const sealing_key &key, std::u16string_view name,
                                               std::span<const std::uint16_t> sealed);

} // namespace orvanta
