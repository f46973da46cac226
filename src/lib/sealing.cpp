/*
 * Seals UTF-16 values with AES-256-GCM under a profile key, opens them again, and moves the key to
 * and from base64 text. seal_text draws a fresh 12-byte nonce, binds the entry name as associated
 * data, and emits the prefix followed by base64 of nonce, ciphertext and 16-byte tag. open_sealed
 * checks the prefix, decodes strictly, splits the same layout and lets the tag check reject
 * another key, another name or any alteration.
 */
#include "lib/sealing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace orvanta {

namespace {

// Units are encrypted as their in-memory bytes, which are UTF-16LE only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "sealed values are UTF-16LE");

constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

struct cipher_free {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using cipher_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_free>;

std::string base64(const std::uint8_t *bytes, std::size_t size) {
  // Four characters per started group of three bytes: a 32-byte key takes 4 × 11 = 44; the resize
  // keeps the length the call reports.
  std::string text(4 * ((size + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes,
                                     static_cast<int>(size));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Strict: whole quads of the standard alphabet, padding only at the end.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  const auto is_digit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;
  // Every character before the padding must be in the alphabet, so an '=' in the middle or a stray
  // byte refuses the text before OpenSSL sees it.
  for (std::size_t i = 0; i + padding < text.size(); ++i)
    if (!is_digit(text[i]))
      return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(text.data()),
                      static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes: a quad ending in "==" reports 3 bytes, of which
  // 2 are dropped here, leaving 1.
  if (length < 0 || static_cast<std::size_t>(length) < padding)
    return std::nullopt;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// The entry's name is authenticated with the value, so a sealed value cannot be moved to
// another entry unnoticed.
bool add_name(EVP_CIPHER_CTX *ctx, std::u16string_view name) {
  int ignored = 0;
  // With a null output buffer this update feeds associated data, which is authenticated but not
  // encrypted.
  return EVP_CipherUpdate(ctx, nullptr, &ignored,
                          reinterpret_cast<const unsigned char *>(name.data()),
                          static_cast<int>(name.size() * sizeof(char16_t))) == 1;
}

} // namespace

result<sealing_key> new_sealing_key() {
  sealing_key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail("no random key could be made");
  return key;
}

std::string encode_sealing_key(const sealing_key &key) { return base64(key.data(), key.size()); }

std::optional<sealing_key> decode_sealing_key(std::string_view text) {
  const auto bytes = unbase64(text);
  if (!bytes || bytes->size() != sealing_key{}.size())
    return std::nullopt;
  sealing_key key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

bool is_sealed(std::span<const std::uint16_t> text) {
  return text.size() >= sealed_prefix.size() &&
         std::equal(sealed_prefix.begin(), sealed_prefix.end(), text.begin());
}

bool is_unknown_seal(std::span<const std::uint16_t> text) {
  return text.size() >= sealed_family.size() &&
         std::equal(sealed_family.begin(), sealed_family.end(), text.begin()) && !is_sealed(text);
}

result<std::vector<std::uint16_t>> seal_text(const sealing_key &key, std::u16string_view name,
                                             std::span<const std::uint16_t> text) {
  const std::size_t size = text.size() * sizeof(std::uint16_t);
  // One buffer holds nonce, then ciphertext as long as the input, then the tag; five units make 12
  // + 10 + 16 = 38 bytes, which become 52 base64 characters.
  std::vector<std::uint8_t> sealed(nonce_size + size + tag_size);
  std::uint8_t *nonce = sealed.data();
  std::uint8_t *body = nonce + nonce_size;
  const cipher_ptr ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // GCM writes no bytes at the final step, so the tag is placed directly after the ciphertext at
  // body + size.
  if (RAND_bytes(nonce, nonce_size) != 1 || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      !add_name(ctx.get(), name) ||
      EVP_EncryptUpdate(ctx.get(), body, &length,
                        reinterpret_cast<const unsigned char *>(text.data()),
                        static_cast<int>(size)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, body + size) != 1)
    return fail("the value could not be sealed");
  const std::string encoded = base64(sealed.data(), sealed.size());
  std::vector<std::uint16_t> units(sealed_prefix.begin(), sealed_prefix.end());
  units.insert(units.end(), encoded.begin(), encoded.end());
  return units;
}

result<std::vector<std::uint16_t>> open_sealed(const sealing_key &key, std::u16string_view name,
                                               std::span<const std::uint16_t> sealed) {
  const auto broken = [] { return fail("the sealed value is damaged"); };
  // Checked first so that a later version's value gets its own message rather than "not sealed".
  if (is_unknown_seal(sealed))
    return fail("the value is sealed in a form this version does not know");
  if (!is_sealed(sealed))
    return fail("the value is not sealed");
  std::string encoded;
  encoded.reserve(sealed.size() - sealed_prefix.size());
  for (const std::uint16_t unit : sealed.subspan(sealed_prefix.size())) {
    // Base64 is ASCII; a wider unit would otherwise be cut to a char that might look valid.
    if (unit > 0x7F)
      return broken();
    encoded += static_cast<char>(unit);
  }
  const auto bytes = unbase64(encoded);
  // The decoded bytes must hold at least nonce and tag, and the rest must be even because the
  // plaintext is whole UTF-16 units.
  if (!bytes || bytes->size() < nonce_size + tag_size ||
      (bytes->size() - nonce_size - tag_size) % sizeof(std::uint16_t) != 0)
    return broken();
  const std::size_t size = bytes->size() - nonce_size - tag_size;
  const std::uint8_t *nonce = bytes->data();
  const std::uint8_t *body = nonce + nonce_size;
  std::vector<std::uint16_t> text(size / sizeof(std::uint16_t));
  std::vector<std::uint8_t> tag(body + size, body + size + tag_size);
  const cipher_ptr ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // Any failure here, most often the tag check in DecryptFinal, means the key or name differs or
  // the text changed, and no partial text is returned.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      !add_name(ctx.get(), name) ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(text.data()), &length, body,
                        static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(text.data()) + length,
                          &length) != 1)
    return fail("the sealed value does not open with this profile's key");
  return text;
}

} // namespace orvanta
