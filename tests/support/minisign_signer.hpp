// A minisign signing key made fresh for a test, giving the updater's forms:
// the public key and detached signatures, each as the Base64 of its text.
#pragma once

#include <string>
#include <string_view>

namespace dl::testing {

class MinisignSigner {
 public:
  MinisignSigner();
  // The Base64 of the two-line public-key text.
  std::string public_key_b64() const;
  // The Base64 of the four-line signature text of `data` (the prehashed form).
  std::string sign(std::string_view data, const std::string& trusted_comment = "timestamp:1") const;

 private:
  unsigned char pk_[32];
  unsigned char sk_[64];
  unsigned char id_[8];
};

// The standard Base64 of `bytes`.
std::string base64(std::string_view bytes);

}  // namespace dl::testing
