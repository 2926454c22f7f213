#include "cloud/auth.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/app_info.hpp"
#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "config/auth_token_store.hpp"
#include "log/log.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kSecretsTarget = "dusklanterns::secrets";
constexpr const char* kAuthTarget = "dusklanterns::cloud::auth";
constexpr std::string_view kCredentialUser = "cloud-auth-token";
// The credential blob holds at most 2,560 bytes of UTF-16.
constexpr std::size_t kMaxUtf16Units = 1280;

enum class SlotState { NotLoaded, Empty, Token };

struct TokenSlot {
  std::mutex opener_mutex;
  SecretStoreOpener opener;  // guarded by opener_mutex

  std::shared_mutex lock;
  SlotState state = SlotState::NotLoaded;  // guarded by lock
  std::string token;                       // guarded by lock; set in state Token
  std::atomic<std::uint64_t> generation{0};

  std::mutex keeping_mutex;
  std::string last_failure;  // guarded by keeping_mutex: the store's last failure text
  TokenKeeping keeping;      // guarded by keeping_mutex
};

TokenSlot& slot() {
  static TokenSlot* tokens = [] {
    auto* made = new TokenSlot();
    made->opener = &platform::open_secret_service;
    return made;
  }();
  return *tokens;
}

std::string trimmed(std::string_view text) { return trim_token(text); }

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The credential store's text of its latest failure.
void note_failure(std::string text) {
  std::lock_guard lock(slot().keeping_mutex);
  slot().last_failure = std::move(text);
}

// The token `value` is now in the slot; `persisted`: the store took it too.
void note_keeping(const std::string& value, bool persisted) {
  TokenSlot& tokens = slot();
  std::lock_guard lock(tokens.keeping_mutex);
  tokens.keeping.memory_only = !value.empty() && !persisted;
  tokens.keeping.reason = tokens.keeping.memory_only ? tokens.last_failure : std::string();
}

struct Entry {
  std::shared_ptr<platform::SecretStore> store;
  std::string target;
};

std::optional<Entry> open_credential_entry(std::string_view identifier) {
  SecretStoreOpener opener;
  {
    std::lock_guard lock(slot().opener_mutex);
    opener = slot().opener;
  }
  auto store = opener ? opener() : Err(platform::SecretError{"no credential store"});
  if (!store) {
    DL_WARN(kSecretsTarget, "credential entry unavailable ({}) — cloud login will not persist",
            store.error().message);
    note_failure(store.error().message);
    return std::nullopt;
  }
  return Entry{std::move(*store), credential_target(identifier)};
}

// REQUIRES: the slot's write lock held. The token the slot stands for.
std::string current_token_locked(TokenSlot& tokens) {
  switch (tokens.state) {
    case SlotState::Empty:
      return {};
    case SlotState::Token:
      return tokens.token;
    case SlotState::NotLoaded:
      break;
  }
  return trimmed(migrate_auth_token());
}

class SlotTokenStore final : public config::AuthTokenStore {
 public:
  std::optional<std::string> get_cached_auth_token() override {
    return cloud::get_cached_auth_token();
  }
  bool store_auth_token_cached(const std::string& token) override {
    return cloud::store_auth_token_cached(token);
  }
};

}  // namespace

std::string trim_token(std::string_view text) { return std::string(trim_spaces(text)); }

void install_credential_store(SecretStoreOpener opener) {
  TokenSlot& tokens = slot();
  {
    std::lock_guard lock(tokens.opener_mutex);
    tokens.opener = std::move(opener);
  }
  {
    std::unique_lock lock(tokens.lock);
    tokens.state = SlotState::NotLoaded;
    tokens.token.clear();
  }
  {
    std::lock_guard lock(tokens.keeping_mutex);
    tokens.last_failure.clear();
    tokens.keeping = {};
  }
  config::install_auth_token_store(std::make_shared<SlotTokenStore>());
}

void install_secret_service_store() { install_credential_store(&platform::open_secret_service); }

std::string credential_target(std::string_view identifier) {
  std::string target(kCredentialUser);
  target += '.';
  target += identifier;
  return target;
}

std::string read_auth_token(std::string_view identifier) {
  auto entry = open_credential_entry(identifier);
  if (!entry) return {};
  auto secret = entry->store->read(entry->target);
  if (!secret) {
    DL_WARN(kSecretsTarget, "could not read the stored auth token: {}", secret.error().message);
    return {};
  }
  if (!*secret) return {};
  if (!is_valid_utf8(**secret)) {
    DL_WARN(kSecretsTarget, "could not read the stored auth token: {}",
            "the stored secret is not valid text");
    return {};
  }
  return std::move(**secret);
}

bool store_auth_token(std::string_view token) {
  auto entry = open_credential_entry(kAppIdentifier);
  if (!entry) return false;
  if (utf16_units(token) > kMaxUtf16Units) {
    DL_WARN(kSecretsTarget, "could not store the auth token in the credential manager: {}",
            "the token is longer than the credential limit of 2560 bytes");
    note_failure("the token is longer than the credential limit of 2560 bytes");
    return false;
  }
  auto written = entry->store->write(entry->target, kCredentialUser, token);
  if (!written) {
    DL_WARN(kSecretsTarget, "could not store the auth token in the credential manager: {}",
            written.error().message);
    note_failure(written.error().message);
    return false;
  }
  return true;
}

bool remove_auth_token(std::string_view identifier) {
  auto entry = open_credential_entry(identifier);
  if (!entry) return false;
  auto removed = entry->store->remove(entry->target);
  if (!removed) {
    DL_WARN(kSecretsTarget, "could not remove the stored auth token: {}", removed.error().message);
    return false;
  }
  return true;
}

std::string migrate_auth_token() {
  std::string current = read_auth_token(kAppIdentifier);
  if (!current.empty()) return current;
  std::string legacy = read_auth_token(kLegacyAppIdentifier);
  if (legacy.empty()) return {};
  store_auth_token(legacy);
  if (read_auth_token(kAppIdentifier) == legacy) {
    remove_auth_token(kLegacyAppIdentifier);
    DL_INFO(kSecretsTarget, "moved the stored auth token to the new credential name");
  }
  return legacy;
}

bool persist_auth_token(std::string_view token) {
  if (!token.empty()) return store_auth_token(token);
  const bool current = remove_auth_token(kAppIdentifier);
  const bool legacy = remove_auth_token(kLegacyAppIdentifier);
  return current && legacy;
}

std::optional<std::string> get_cached_auth_token() {
  TokenSlot& tokens = slot();
  {
    std::shared_lock lock(tokens.lock);
    if (tokens.state == SlotState::Empty) return std::nullopt;
    if (tokens.state == SlotState::Token) return tokens.token;
  }
  std::unique_lock lock(tokens.lock);
  if (tokens.state == SlotState::Empty) return std::nullopt;
  if (tokens.state == SlotState::Token) return tokens.token;
  std::string loaded = trimmed(migrate_auth_token());
  if (loaded.empty()) {
    tokens.state = SlotState::Empty;
    return std::nullopt;
  }
  tokens.state = SlotState::Token;
  tokens.token = loaded;
  return loaded;
}

bool store_auth_token_cached(std::string_view token) {
  const std::string value = trimmed(token);
  const bool persisted = persist_auth_token(value);
  TokenSlot& tokens = slot();
  std::unique_lock lock(tokens.lock);
  tokens.state = value.empty() ? SlotState::Empty : SlotState::Token;
  tokens.token = value;
  tokens.generation.fetch_add(1);
  note_keeping(value, persisted);
  return persisted;
}

void logout_locally(std::string_view rejected) {
  const std::string refused = trimmed(rejected);
  TokenSlot& tokens = slot();
  std::unique_lock lock(tokens.lock);
  if (refused.empty() || tokens.state == SlotState::Empty) return;
  if (current_token_locked(tokens) != refused) return;
  remove_auth_token(kAppIdentifier);
  remove_auth_token(kLegacyAppIdentifier);
  tokens.state = SlotState::Empty;
  tokens.token.clear();
  tokens.generation.fetch_add(1);
  note_keeping({}, true);
  DL_INFO(kAuthTarget, "cloud token rejected, logged out locally");
}

bool replace_auth_token_if_current(std::string_view old_token, std::string_view new_token) {
  const std::string previous = trimmed(old_token);
  const std::string next = trimmed(new_token);
  if (next.empty()) return false;
  TokenSlot& tokens = slot();
  std::unique_lock lock(tokens.lock);
  if (tokens.state == SlotState::Empty) return false;
  if (previous.empty() || current_token_locked(tokens) != previous) return false;
  const bool persisted = persist_auth_token(next);
  tokens.state = SlotState::Token;
  tokens.token = next;
  note_keeping(next, persisted);
  return true;
}

TokenKeeping token_keeping() {
  TokenSlot& tokens = slot();
  std::lock_guard lock(tokens.keeping_mutex);
  return tokens.keeping;
}

std::uint64_t sign_in_generation() noexcept { return slot().generation.load(); }

}  // namespace dl::cloud
