// What the sign-in commands keep on this side: the token with its metadata,
// and the library's links to the cloud when another account appears.
#pragma once

#include <cstdint>
#include <filesystem>

#include "records/account.hpp"

namespace dl::state {
struct AppState;
}

namespace dl::commands {

// Stores the grant's token (credential store and slot; the sign-in generation
// moves) and, unless the settings file is marked unreadable, its id and expiry
// ("never" without one) in `settings_path`. Never fails; gives the grant's user.
records::Account persist_login(const std::filesystem::path& settings_path,
                               const records::TokenGrant& grant);

// When the settings name another owner than `account_id`, clears every cloud
// link of the library (a failure is logged and leaves the old owner, so the
// next call retries); then records `account_id` as the owner. Never fails.
// Takes the settings lock and the db lock one after the other, never both.
void reset_cloud_links(const state::AppState& state, std::int64_t account_id);

}  // namespace dl::commands
