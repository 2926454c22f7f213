// The credential store on a real Secret Service: a private dbus-daemon with
// an unlocked gnome-keyring-daemon on it. One bus per test process (GLib
// keeps its first session connection), shared by the tests of this file.
#include "platform/secret/secret_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/secret_service.hpp"

namespace dl::platform {
namespace {

class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new testing::PrivateSecretService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(service_->ok()) << "dbus-daemon or gnome-keyring-daemon did not come up";
  }

  static testing::PrivateSecretService* service_;
};

testing::PrivateSecretService* KeyringTest::service_ = nullptr;

TEST_F(KeyringTest, TheStoreKeepsReplacesAndRemovesEntries) {
  auto store = open_secret_service();
  ASSERT_TRUE(store) << store.error().message;
  const std::string target = "dl-test.entry";
  EXPECT_EQ((*store)->read(target).value_or(std::string("error")), std::nullopt);
  ASSERT_TRUE((*store)->write(target, "user", "first"));
  ASSERT_TRUE((*store)->write(target, "user", "second"));
  EXPECT_EQ((*store)->read(target).value_or(std::nullopt), "second");
  ASSERT_TRUE((*store)->remove(target));
  EXPECT_TRUE((*store)->remove(target));  // already gone: no error
  EXPECT_EQ((*store)->read(target).value_or(std::string("error")), std::nullopt);
}

}  // namespace
}  // namespace dl::platform
