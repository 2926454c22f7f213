// The service token: kept persistently in the credential store (one entry per
// application identifier, "cloud-auth-token.<identifier>") and in memory in one
// process-wide slot that every service client reads, with the sign-in
// generation beside it.
//
// The generation grows by one whenever the token is set or cleared as a whole
// (store_auth_token_cached, a matching logout_locally); loading the slot and the
// rotation's swap (replace_auth_token_if_current) leave it alone. A client bound
// to a generation therefore stops sending a token after a sign-out or a new
// sign-in, but picks up a rotated one.
//
// Nothing here fails towards its caller: credential failures are logged at WARN
// (target "dusklanterns::secrets") and the slot goes on in memory. Tokens are
// trimmed of Unicode white space; an empty text means no token. The token text
// never appears in a log line. Every function is safe on any thread; the slot
// is behind a read-write lock, the generation an atomic read without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/secret/secret_store.hpp"

namespace dl::cloud {

using SecretStoreOpener =
    std::function<Result<std::shared_ptr<platform::SecretStore>, platform::SecretError>()>;

// Makes `opener` the credential backend and returns the slot to "not loaded";
// also makes the settings code read and store the token through this slot.
// Start-up calls install_secret_service_store() before the settings are read;
// tests and tools pass their own opener.
void install_credential_store(SecretStoreOpener opener);
void install_secret_service_store();

// `text` without Unicode white space at either end: the form every token is
// kept and compared in.
std::string trim_token(std::string_view text);

// ---- credential layer: synchronous, may block on the credential service ----

// "cloud-auth-token.<identifier>".
std::string credential_target(std::string_view identifier);
// The stored token (trimming is the slot's business); empty for none or on a
// logged failure.
std::string read_auth_token(std::string_view identifier);
// Writes under the current identifier; true when written. A token of more than
// 1,280 UTF-16 code units is refused (logged).
bool store_auth_token(std::string_view token);
// Deletes the identifier's entry; a missing one is silent. True when no entry
// is left.
bool remove_auth_token(std::string_view identifier);
// The current entry's token, else the legacy entry's, which is then moved to
// the current identifier (and deleted once the copy reads back equal).
std::string migrate_auth_token();
// Non-empty: store_auth_token; empty: remove under the current and the legacy
// identifier. True when the credential store did all of it.
bool persist_auth_token(std::string_view token);

// ---- token slot ----

// The token, loading it from the credential store on the first call (a failed
// load leaves the slot empty for the rest of the process).
std::optional<std::string> get_cached_auth_token();
// Sets (or with an empty text clears) the token, credential store first, and
// moves the generation, whatever the store did. True when the credential store
// took the change (persist_auth_token).
bool store_auth_token_cached(std::string_view token);
// Forgets the token and moves the generation, but only when the slot still
// holds exactly `rejected`; logs "cloud token rejected, logged out locally".
void logout_locally(std::string_view rejected);
// Swaps `old_token` for `new_token` (stored persistently too) when the slot
// still holds `old_token`; true when it did. The generation stays.
bool replace_auth_token_if_current(std::string_view old_token, std::string_view new_token);
// The current sign-in generation (0 at process start).
std::uint64_t sign_in_generation() noexcept;

// How the token set last (by store_auth_token_cached or the rotation) is
// kept: `memory_only` when the credential store refused it, so that the
// sign-in ends with the process, with the store's `reason`. False (and no
// reason) when it was stored, cleared, or no token was set in this process.
struct TokenKeeping {
  bool memory_only = false;
  std::string reason;
};
TokenKeeping token_keeping();

}  // namespace dl::cloud
