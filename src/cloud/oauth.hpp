// The Battle.net sign-in, brokered by the service: PKCE (S256) with a state
// value, the service's start page opened in the user's browser, the browser's
// return caught by a one-shot listener on 127.0.0.1 ("/callback"), and the
// code exchanged for a token (POST /auth/battlenet/token).
//
// One sign-in is pending at a time: starting another cancels the older one, and
// cancel_battlenet_sign_in() ends the newest. The listener serves one
// connection at a time and closes when the wait ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "cloud/error.hpp"
#include "records/account.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::cloud {

// n random bytes from the system's secure source, as unpadded base64url.
std::string generate_pkce_verifier(std::size_t n);
// The SHA-256 digest (32 bytes) of `bytes`.
std::string hash_sha256(std::string_view bytes);
// Unpadded base64url of `bytes`.
std::string base64url(std::string_view bytes);
// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode_component(std::string_view text);
// "%XX" (either case) becomes its byte; anything else, a "%" without two hex
// digits after it and "+" included, stays. Invalid UTF-8 becomes U+FFFD.
std::string percent_decode_component(std::string_view text);

// Opens an address in the user's browser. The process's opener is the
// desktop's (platform/system/opener.hpp); tests play the browser.
class Browser {
 public:
  virtual ~Browser() = default;
  // Err: the text "open browser failed ({reason})", also when no browser
  // could be started.
  virtual Result<void, std::string> open(const std::string& address) = 0;
};
// Replaces the process's browser (nullptr: the desktop's opener again). Any thread.
void set_browser(std::shared_ptr<Browser> browser);
Result<void, std::string> open_in_browser(const std::string& address);

// The two pages the browser is shown.
std::string success_page();
std::string failure_page();

// What a browser's return on the listener brought.
struct CallbackOutcome {
  enum class Kind { Callback, Error, Cancelled, TimedOut };
  Kind kind = Kind::Callback;
  std::string code;   // Callback: decoded, empty when absent
  std::string state;  // Callback: decoded, empty when absent
  std::string error;  // Error: "oauth_error: {error}" or "loopback accept: {reason}"
};

// How the sign-in failed: a local step (its text, shown as "backend: {text}")
// or the code exchange (its CloudError).
using SignInError = std::variant<std::string, CloudError>;

// The whole sign-in; the exchange's grant, not stored yet. Waits at most 300 s
// on `clock` for the browser's return.
runtime::Task<Result<records::TokenGrant, SignInError>> sign_in_with_battlenet(
    runtime::Clock& clock);

// Ends the pending sign-in, if any, with "oauth_cancelled". Never fails.
void cancel_battlenet_sign_in();

}  // namespace dl::cloud
