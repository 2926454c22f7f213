#include "support/minisign_signer.hpp"

#include <sodium.h>

namespace dl::testing {
namespace {

std::string bytes(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string base64(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

MinisignSigner::MinisignSigner() {
  if (sodium_init() < 0) return;
  static_assert(sizeof pk_ == crypto_sign_PUBLICKEYBYTES &&
                sizeof sk_ == crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk_, sk_);
  randombytes_buf(id_, sizeof id_);
}

std::string MinisignSigner::public_key_b64() const {
  const std::string raw = "Ed" + bytes(id_, sizeof id_) + bytes(pk_, sizeof pk_);
  return base64("untrusted comment: minisign public key: 0000000000000000\n" + base64(raw) + "\n");
}

std::string MinisignSigner::sign(std::string_view data, const std::string& trusted_comment) const {
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), nullptr, 0);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk_);
  const std::string global_in = bytes(sig, sizeof sig) + trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_in.data()),
                       global_in.size(), sk_);
  const std::string sig_line = base64("ED" + bytes(id_, sizeof id_) + bytes(sig, sizeof sig));
  return base64("untrusted comment: signature from minisign secret key\n" + sig_line +
                "\ntrusted comment: " + trusted_comment + "\n" +
                base64(bytes(global, sizeof global)) + "\n");
}

}  // namespace dl::testing
