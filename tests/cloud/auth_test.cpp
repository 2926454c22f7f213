// The token slot, the sign-in generation and the credential layer, on the
// in-memory credential store with scripted failures.
#include "cloud/auth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/app_info.hpp"
#include "config/auth_token_store.hpp"
#include "config/config_store.hpp"
#include "platform/secret/fake_secret_store.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace dl::cloud {
namespace {

using platform::FakeSecretStore;
using Op = FakeSecretStore::Op;

const std::string kCurrent = "cloud-auth-token.com.dusklanterns.desktop";
const std::string kLegacy = "cloud-auth-token.de.tallowbrinker.dusklanterns";

class TokenSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { install(std::make_shared<FakeSecretStore>()); }

  // A fresh slot on `store`, as at a process start.
  void install(std::shared_ptr<FakeSecretStore> store) {
    store_ = std::move(store);
    install_credential_store([store = store_] {
      return Result<std::shared_ptr<platform::SecretStore>, platform::SecretError>(store);
    });
  }

  std::vector<std::string> secret_warnings() const {
    return logs_.messages_of("dusklanterns::secrets");
  }

  std::shared_ptr<FakeSecretStore> store_;
  testing::LogCapture logs_;
};

TEST_F(TokenSlotTest, LegacyEntryMovesOnceToTheCurrentName) {
  store_->put(kLegacy, "legacy-token");
  EXPECT_EQ(get_cached_auth_token(), "legacy-token");
  EXPECT_EQ(store_->peek(kCurrent), "legacy-token");
  EXPECT_EQ(store_->peek(kLegacy), std::nullopt);
  EXPECT_EQ(logs_.messages_of("dusklanterns::secrets"),
            std::vector<std::string>{"moved the stored auth token to the new credential name"});

  // The next process start finds the current entry and leaves the legacy name alone.
  const std::size_t removes = store_->calls(Op::Remove);
  install(store_);
  EXPECT_EQ(get_cached_auth_token(), "legacy-token");
  EXPECT_EQ(store_->calls(Op::Remove), removes);
  EXPECT_EQ(store_->calls(Op::Read), 4u);  // current, legacy, current again; then current
}

TEST_F(TokenSlotTest, LegacyEntryStaysWhenTheCopyDoesNotReadBack) {
  store_->put(kLegacy, "legacy-token");
  store_->fail_next(Op::Write, "keyring locked");
  EXPECT_EQ(get_cached_auth_token(), "legacy-token");
  EXPECT_EQ(store_->peek(kLegacy), "legacy-token");
  EXPECT_EQ(secret_warnings(),
            std::vector<std::string>{"could not store the auth token in the credential manager: "
                                     "keyring locked"});
}

TEST_F(TokenSlotTest, StoredTokenIsTrimmedWithoutRewritingTheEntry) {
  store_->put(kCurrent, " \ttok-1 \n");
  const std::uint64_t before = sign_in_generation();
  EXPECT_EQ(get_cached_auth_token(), "tok-1");
  EXPECT_EQ(store_->peek(kCurrent), " \ttok-1 \n");
  EXPECT_EQ(store_->calls(Op::Write), 0u);
  // Loading is no sign-in.
  EXPECT_EQ(sign_in_generation(), before);
}

TEST_F(TokenSlotTest, AFailedFirstReadIsNotRetriedInTheSameProcess) {
  store_->put(kCurrent, "tok-1");
  store_->fail_next(Op::Read, "bus gone");
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
  EXPECT_EQ(store_->calls(Op::Read), 2u);  // the current and the legacy entry, once
  EXPECT_EQ(secret_warnings().front(), "could not read the stored auth token: bus gone");
}

TEST_F(TokenSlotTest, StoreAndClearMoveTheGeneration) {
  const std::uint64_t start = sign_in_generation();
  store_auth_token_cached("  tok-2  ");
  EXPECT_EQ(sign_in_generation(), start + 1);
  EXPECT_EQ(get_cached_auth_token(), "tok-2");
  EXPECT_EQ(store_->peek(kCurrent), "tok-2");

  store_->put(kLegacy, "old");
  store_auth_token_cached(" \t ");
  EXPECT_EQ(sign_in_generation(), start + 2);
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
  EXPECT_EQ(store_->entry_count(), 0u);
}

TEST_F(TokenSlotTest, LocalLogoutOnlyForTheTokenThatWasRefused) {
  store_auth_token_cached("tok-3");
  const std::uint64_t signed_in = sign_in_generation();
  logout_locally("other-token");
  logout_locally("");
  EXPECT_EQ(get_cached_auth_token(), "tok-3");
  EXPECT_EQ(sign_in_generation(), signed_in);
  EXPECT_TRUE(logs_.messages_of("dusklanterns::cloud::auth").empty());

  logout_locally(" tok-3 ");
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
  EXPECT_EQ(store_->peek(kCurrent), std::nullopt);
  EXPECT_EQ(sign_in_generation(), signed_in + 1);
  EXPECT_EQ(logs_.messages_of("dusklanterns::cloud::auth"),
            std::vector<std::string>{"cloud token rejected, logged out locally"});
}

TEST_F(TokenSlotTest, LocalLogoutLoadsAnUnloadedSlotToCompare) {
  store_->put(kCurrent, "tok-4");
  logout_locally("tok-4");
  EXPECT_EQ(store_->peek(kCurrent), std::nullopt);
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
}

TEST_F(TokenSlotTest, RotationSwapsOnlyTheCurrentToken) {
  store_auth_token_cached("tok-5");
  const std::uint64_t signed_in = sign_in_generation();
  EXPECT_FALSE(replace_auth_token_if_current("not-current", "tok-6"));
  EXPECT_FALSE(replace_auth_token_if_current("tok-5", "   "));
  EXPECT_EQ(get_cached_auth_token(), "tok-5");

  EXPECT_TRUE(replace_auth_token_if_current("tok-5", "tok-6"));
  EXPECT_EQ(get_cached_auth_token(), "tok-6");
  EXPECT_EQ(store_->peek(kCurrent), "tok-6");
  EXPECT_EQ(sign_in_generation(), signed_in);

  store_auth_token_cached("");
  const std::size_t writes = store_->calls(Op::Write);
  EXPECT_FALSE(replace_auth_token_if_current("tok-6", "tok-7"));
  EXPECT_EQ(store_->calls(Op::Write), writes);
}

TEST_F(TokenSlotTest, WithoutACredentialServiceTheSlotWorksInMemory) {
  install_credential_store([] {
    return Result<std::shared_ptr<platform::SecretStore>, platform::SecretError>(
        Err(platform::SecretError{"no session bus"}));
  });
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
  store_auth_token_cached("tok-8");
  EXPECT_EQ(get_cached_auth_token(), "tok-8");
  for (const std::string& line : secret_warnings()) {
    EXPECT_EQ(line, "credential entry unavailable (no session bus) — cloud login will not persist");
  }
  EXPECT_FALSE(secret_warnings().empty());
}

TEST_F(TokenSlotTest, ATokenBeyondTheCredentialLimitStaysInMemoryOnly) {
  store_auth_token_cached(std::string(1281, 'a'));
  EXPECT_EQ(store_->peek(kCurrent), std::nullopt);
  EXPECT_EQ(get_cached_auth_token(), std::string(1281, 'a'));
  ASSERT_EQ(secret_warnings().size(), 1u);
  EXPECT_EQ(
      secret_warnings()[0].rfind("could not store the auth token in the credential manager: ", 0),
      0u);
  store_auth_token_cached(std::string(1280, 'a'));
  EXPECT_EQ(store_->peek(kCurrent), std::string(1280, 'a'));
}

// A token the keyring did not take lasts only as long as the process: said
// with the keyring's reason until a token is stored or cleared again.
TEST_F(TokenSlotTest, ATokenTheKeyringRefusedIsKnownToLastOnlyThisProcess) {
  EXPECT_FALSE(token_keeping().memory_only);
  struct Step {
    std::string what;
    std::function<void()> act;
    bool memory_only;
    std::string reason;
  };
  const std::string no_login =
      "Object does not exist at path “/org/freedesktop/secrets/collection/login”";
  const Step steps[] = {
      {"stored", [] { store_auth_token_cached("tok-1"); }, false, ""},
      {"write refused",
       [&] {
         store_->fail_next(Op::Write, no_login);
         store_auth_token_cached("tok-2");
       },
       true, no_login},
      {"stored again", [] { store_auth_token_cached("tok-3"); }, false, ""},
      {"rotated, refused",
       [&] {
         store_->fail_next(Op::Write, "keyring locked");
         EXPECT_TRUE(replace_auth_token_if_current("tok-3", "tok-4"));
       },
       true, "keyring locked"},
      {"signed out", [] { store_auth_token_cached(""); }, false, ""},
      {"no keyring at all",
       [] {
         install_credential_store([] {
           return Result<std::shared_ptr<platform::SecretStore>, platform::SecretError>(
               Err(platform::SecretError{"no session bus"}));
         });
         store_auth_token_cached("tok-5");
       },
       true, "no session bus"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const TokenKeeping keeping = token_keeping();
    EXPECT_EQ(keeping.memory_only, step.memory_only);
    EXPECT_EQ(keeping.reason, step.reason);
  }
}

TEST_F(TokenSlotTest, TheSettingsCodeSeesTheSameSlot) {
  config::auth_token_store()->store_auth_token_cached("tok-9");
  EXPECT_EQ(get_cached_auth_token(), "tok-9");
  EXPECT_EQ(store_->peek(kCurrent), "tok-9");
  store_auth_token_cached("tok-10");
  EXPECT_EQ(config::auth_token_store()->get_cached_auth_token(), "tok-10");
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Start-up moves a token left in config.toml into the credential store, but
// the file gives it up only once the store holds it.
TEST_F(TokenSlotTest, ATokenInTheSettingsFileStaysThereWhileTheStoreCannotTakeIt) {
  const testing::TempDir data("dl-token-move");
  const std::filesystem::path path = data.path() / "config.toml";
  const std::string text = "language = \"de\"\n[recorder]\nauth_token = \"file-token\"\n";
  const auto unreachable = [] {
    return Result<std::shared_ptr<platform::SecretStore>, platform::SecretError>(
        Err(platform::SecretError{"no Secret Service on the session bus"}));
  };
  const struct {
    const char* name;
    std::function<void()> break_store;
  } cases[] = {
      {"store unreachable", [&] { install_credential_store(unreachable); }},
      {"write refused", [this] { store_->fail_always(Op::Write, "keyring locked"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(std::make_shared<FakeSecretStore>());
    c.break_store();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    logs_.clear();

    config::move_config_token_to_store(path);
    EXPECT_EQ(file_text(path), text);
    EXPECT_EQ(store_->peek(kCurrent), std::nullopt);
    EXPECT_EQ(config::read_config(path).recorder.auth_token, "file-token");
    EXPECT_EQ(logs_.messages_of("dusklanterns::config"),
              std::vector<std::string>{"the credential manager could not take the cloud auth "
                                       "token; it stays in config.toml"});
    for (const auto& record : logs_.all()) {
      EXPECT_EQ(record.message.find("file-token"), std::string::npos) << record.message;
    }
  }

  // A later start with a working store moves it.
  install(std::make_shared<FakeSecretStore>());
  config::move_config_token_to_store(path);
  EXPECT_EQ(store_->peek(kCurrent), "file-token");
  EXPECT_EQ(file_text(path).find("file-token"), std::string::npos);
  EXPECT_EQ(config::read_config(path).language, "de");
  EXPECT_EQ(config::read_config(path).recorder.live_token, "file-token");
}

}  // namespace
}  // namespace dl::cloud
