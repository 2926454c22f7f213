/*
 * Checks an update package against a minisign signature and public key, all held in memory. Key
 * and signature are each decoded twice: the whole text first, then the Base64 lines inside it.
 * Sizes and tags are checked before any byte is used at a fixed offset. The package signature is
 * verified first, then the global one that covers the trusted comment. The untrusted comment lines
 * are never looked at.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/lines.hpp"

namespace dl::update {
namespace {

std::optional<std::string> from_base64(std::string_view text) {
  // Decoded data is never longer than its Base64 text, so the text's size is room enough; the
  // string is cut to the real length afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Blanks and line ends are skipped. With no end pointer given, any other leftover character
  // makes the decoding fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \r\n\t", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<void, std::string> verify_minisign(std::string_view data, std::string_view signature_b64,
                                          std::string_view public_key_b64) {
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Err(std::string("the signature library did not start"));
  const auto key_text = from_base64(public_key_b64);
  // The lines are views into key_text, which must therefore stay alive while they are used.
  const std::vector<std::string_view> key_lines =
      key_text ? split_lines(*key_text) : std::vector<std::string_view>{};
  const auto key = key_lines.size() >= 2 ? from_base64(key_lines[1]) : std::nullopt;
  // 2 + 8 + 32 = 42 bytes: tag, key id, key.
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      key->compare(0, 2, "Ed") != 0) {
    return Err(std::string("the updater's public key is not a minisign public key"));
  }
  const auto sig_text = from_base64(signature_b64);
  const std::vector<std::string_view> sig_lines =
      sig_text ? split_lines(*sig_text) : std::vector<std::string_view>{};
  const auto sig = sig_lines.size() >= 4 ? from_base64(sig_lines[1]) : std::nullopt;
  const auto global = sig_lines.size() >= 4 ? from_base64(sig_lines[3]) : std::nullopt;
  // The signature line holds 2 + 8 + 64 = 74 bytes, while the global signature is the bare 64
  // bytes without tag or key id.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES || !sig_lines[2].starts_with(kTrusted)) {
    return Err(std::string("the update's signature is not a minisign signature"));
  }
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) {
    return Err(std::string("the update's signature uses an unknown algorithm"));
  }
  // Compared before the signature is verified, so that a different key gets its own message
  // instead of being reported as a package mismatch.
  if (std::memcmp(sig->data() + 2, key->data() + 2, kKeyIdBytes) != 0) {
    return Err(std::string("the update was signed with another key"));
  }
  const auto* public_key = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdBytes);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);
  std::string signed_data;
  if (prehashed) {
    // The maximum digest size is 64 bytes, the BLAKE2b-512 that the "ED" form signs in place of
    // the data itself.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    signed_data.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  } else {
    signed_data.assign(data);
  }
  if (crypto_sign_verify_detached(signature,
                                  reinterpret_cast<const unsigned char*>(signed_data.data()),
                                  signed_data.size(), public_key) != 0) {
    return Err(std::string("the update's signature does not match its package"));
  }
  std::string global_data(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  // The signed text is the comment without its "trusted comment: " prefix; leaving the prefix in
  // would make every check fail.
  global_data += sig_lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(global_data.data()),
                                  global_data.size(), public_key) != 0) {
    return Err(std::string("the update's signature comment was altered"));
  }
  return {};
}

}  // namespace dl::update
