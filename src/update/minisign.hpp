// Detached Ed25519 signatures in the minisign format, checked with libsodium.
//
// The public key is handed over as the updater keeps it: the two-line
// minisign public-key text ("untrusted comment: ...", then the Base64 of
// "Ed", the 8-byte key id and the 32-byte key), encoded in Base64 as a whole.
// A signature is the four-line minisign signature text, encoded in Base64 as
// a whole: untrusted comment, Base64 of "Ed" (plain) or "ED" (BLAKE2b-512 of
// the file signed), key id and 64-byte signature, the trusted comment, and the
// Base64 of the global signature over the signature bytes and the trusted
// comment. Both signatures must hold and the key ids must agree.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dl::update {

// Err: the failure's text (a key or signature that does not decode, another
// key's signature, or a signature that does not hold for `data`).
Result<void, std::string> verify_minisign(std::string_view data, std::string_view signature_b64,
                                          std::string_view public_key_b64);

}  // namespace dl::update
