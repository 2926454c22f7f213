// The token on a real Secret Service: a private dbus-daemon with an unlocked
// gnome-keyring-daemon on it. One bus per test process (GLib keeps its first
// session connection), shared by the tests of this file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/app_info.hpp"
#include "cloud/auth.hpp"
#include "platform/secret/secret_store.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kToken = "tok-keyring-5c1d2e3f4a5b6c7d8e9f";

class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new testing::PrivateSecretService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(service_->ok()) << "dbus-daemon or gnome-keyring-daemon did not come up";
    install_secret_service_store();
  }

  // Every file of the keyring's folder, concatenated.
  static std::string keyring_bytes() {
    std::string all;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(service_->keyring_dir())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  static testing::PrivateSecretService* service_;
  testing::LogCapture logs_;
};

testing::PrivateSecretService* KeyringTest::service_ = nullptr;

TEST_F(KeyringTest, ASignedInTokenOutlivesTheProcessButNeverLiesInClear) {
  store_auth_token_cached(kToken);
  // A later process start: a fresh slot loads the token from the keyring.
  install_secret_service_store();
  EXPECT_EQ(get_cached_auth_token(), kToken);
  EXPECT_EQ(keyring_bytes().find(kToken), std::string::npos);
  EXPECT_TRUE(logs_.messages_of("dusklanterns::secrets").empty());

  store_auth_token_cached("");
  install_secret_service_store();
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
}

TEST_F(KeyringTest, ALegacyEntryMovesToTheCurrentName) {
  auto store = platform::open_secret_service();
  ASSERT_TRUE(store);
  ASSERT_TRUE(
      (*store)->write(credential_target(kLegacyAppIdentifier), "cloud-auth-token", "tok-legacy"));
  EXPECT_EQ(get_cached_auth_token(), "tok-legacy");
  EXPECT_EQ((*store)->read(credential_target(kAppIdentifier)).value_or(std::nullopt), "tok-legacy");
  EXPECT_EQ((*store)->read(credential_target(kLegacyAppIdentifier)).value_or(std::string("error")),
            std::nullopt);
  store_auth_token_cached("");
}

}  // namespace
}  // namespace dl::cloud
