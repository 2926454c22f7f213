// The account query and the token rotation.
//
// run_token_rotation keeps the stored token fresh: each pass (the first at
// once, then after the pause it chose) looks at the expiry recorded in the
// settings file for the current token and, when less than 14 days remain or
// no readable expiry is recorded, asks POST /auth/token/refresh for a new
// token, swaps it in only if the stored token is still the one it sent, and
// records the new expiry. A refused refresh ends the sign-in: the settings'
// token metadata is cleared and the windows get "cloud-token-rejected" (null).
// Pauses: a day after every pass, an hour after a failed refresh. Log target
// "dusklanterns::cloud::rotation".
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "cloud/client.hpp"
#include "records/account.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::cloud {

// GET /me decoded as the Envelope of an Account.
runtime::Task<Result<records::Account, CloudError>> get_account(CloudClient client);

// Never returns. Takes the time and waits its pauses on `clock` (the refresh
// request's 15 s time-out runs on the system clock); reads and writes the
// settings at `settings_path` through the settings lock. The event
// goes through the process's application handle, once one is set.
runtime::Task<void> run_token_rotation(std::filesystem::path settings_path,
                                       runtime::Clock& clock = runtime::system_clock());

}  // namespace dl::cloud
