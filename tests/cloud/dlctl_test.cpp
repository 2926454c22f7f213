// dlctl against the fake service, with the token in a private keyring: the
// sign-in persists across runs, the commands answer through dlctl invoke, and
// the token is nowhere in clear: not in the output, the data folder or the
// keyring's files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cloud/cloud_fixture.hpp"
#include "config/config_store.hpp"
#include "json/read.hpp"
#include "support/fake_storage.hpp"
#include "support/secret_service.hpp"

namespace dl::cloud {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::kSecretToken;

class DlctlCloud : public testing::CloudTest {
 protected:
  testing::CommandResult dlctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back(DLCTL_BINARY);
    for (const std::string& arg : args) argv.push_back(arg);
    testing::ChildOptions options;
    options.env = {{"APPDATA", data_.path().string()},
                   {"DLCTL_SERVICE_ORIGIN", service_->origin()},
                   {"DLCTL_SERVICE_CA", ca_.ca_file().string()},
                   {"DBUS_SESSION_BUS_ADDRESS", keyring_.address()}};
    auto result = testing::run_and_capture(argv, options);
    outputs_ += result.out;
    return result;
  }

  // Every byte of every file below `folder`.
  static std::string all_bytes(const std::filesystem::path& folder) {
    std::string all;
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  testing::PrivateSecretService keyring_;
  std::string outputs_;
};

TEST_F(DlctlCloud, SignInPersistsAndTheTokenStaysSecret) {
  ASSERT_TRUE(keyring_.ok()) << "dbus-daemon or gnome-keyring-daemon did not come up";
  service_->route("POST", "/api/v1/auth/token", [](const FakeRequest&) {
    return FakeReply::json(testing::grant_json(kSecretToken, 5, "2030-01-01T00:00:00Z"));
  });
  service_->route("GET", "/api/v1/time", [](const FakeRequest&) {
    return FakeReply::json(
        R"({"now":"2030-01-01T00:00:00Z","request_received_at":"2030-01-01T00:00:00Z"})");
  });
  service_->route("DELETE", "/api/v1/auth/token",
                  [](const FakeRequest&) { return FakeReply::json("", 204); });

  auto signed_out = dlctl({"cloud", "me"});
  EXPECT_EQ(signed_out.code, 1);
  EXPECT_NE(signed_out.out.find(R"("kind":"not_logged_in")"), std::string::npos) << signed_out.out;

  std::string padded = " ";
  padded += kSecretToken;
  auto login = dlctl({"cloud", "login-token", padded});
  ASSERT_EQ(login.code, 0) << login.out;
  EXPECT_EQ(login.out.rfind(R"({"id":7,"name":"Ana",)", 0), 0u) << login.out;

  // A second process finds the token in the keyring.
  auto me = dlctl({"cloud", "me"});
  ASSERT_EQ(me.code, 0) << me.out;
  auto invoked = dlctl({"invoke", "cloud_get_me"});
  ASSERT_EQ(invoked.code, 0) << invoked.out;
  EXPECT_EQ(invoked.out.rfind(R"(ok: {"id":7,)", 0), 0u) << invoked.out;
  auto seen = service_->requests_to("GET", "/api/v1/me");
  ASSERT_EQ(seen.size(), 3u);
  const std::string bearer = "Bearer " + std::string(kSecretToken);
  for (const FakeRequest& request : seen) EXPECT_EQ(request.header("authorization"), bearer);

  auto time = dlctl({"cloud", "time"});
  ASSERT_EQ(time.code, 0) << time.out;
  EXPECT_EQ(time.out.rfind("offset_ms ", 0), 0u) << time.out;

  auto logout = dlctl({"invoke", "cloud_logout"});
  EXPECT_EQ(logout.out, "ok: null\n");
  ASSERT_EQ(service_->requests_to("DELETE", "/api/v1/auth/token").size(), 1u);
  EXPECT_EQ(dlctl({"cloud", "me"}).code, 1);

  auto email = dlctl({"invoke", "cloud_login", R"({"email":"ana@example.test","password":"pw"})"});
  EXPECT_EQ(email.out.rfind(R"(ok: {"id":7,)", 0), 0u) << email.out;
  EXPECT_EQ(dlctl({"cloud", "me"}).code, 0);

  EXPECT_EQ(outputs_.find(kSecretToken), std::string::npos);
  EXPECT_EQ(all_bytes(data_.path()).find(kSecretToken), std::string::npos);
  EXPECT_EQ(all_bytes(keyring_.keyring_dir()).find(kSecretToken), std::string::npos);
}


// Another member's recording: downloaded through dlctl, cut halfway and
// resumed with a range, then opened from the library by a later process.
TEST_F(DlctlCloud, AnotherMembersRecordingIsDownloadedResumedAndOpensInTheLibrary) {
  ASSERT_TRUE(keyring_.ok()) << "dbus-daemon or gnome-keyring-daemon did not come up";
  ASSERT_EQ(dlctl({"cloud", "login-token", kSecretToken}).code, 0);
  const std::filesystem::path videos = data_.path() / "Videos";
  ASSERT_TRUE(config::commit_config(data_.path() / "DuskLanterns" / "config.toml",
                                    [&](config::AppConfig& c) { c.recordings_dir = videos; }));
  testing::FakeStorage video(*service_, "/storage/m-1.mp4", 3'000'000, 21);
  video.cut_next_after(1'000'000);
  testing::serve_cloud_recording(
      *service_, "m-1",
      R"({"id":"m-1","user_id":99,"uploader_name":"Other","title":"Pull 5","status":"ready",)"
      R"("is_public":false,"content_type":"mplus","game_version":"retail",)"
      R"("started_at":"2024-03-02T21:00:00Z","size_bytes":3000000,"share_url":"s"})",
      video);

  auto downloaded = dlctl({"invoke", "cloud_download", R"({"cloudId":"m-1","saveTo":null})"});
  ASSERT_EQ(downloaded.code, 0) << downloaded.out;
  const std::string first_line = downloaded.out.substr(0, downloaded.out.find('\n'));
  ASSERT_EQ(first_line.rfind(R"(ok: {"outcome":"done","local_id":")", 0), 0u) << downloaded.out;
  const std::string local_id = first_line.substr(34, 36);
  EXPECT_NE(downloaded.out.find(R"(event cloud-download: {"id":"m-1","received":0,"total":0,"status":"preparing"})"),
            std::string::npos);
  EXPECT_NE(downloaded.out.find("event library-changed: null"), std::string::npos);
  const auto ranges = video.ranges();
  ASSERT_EQ(ranges.size(), 2u);
  ASSERT_TRUE(ranges[1]);
  EXPECT_NE(*ranges[1], "bytes=0-");

  // The command line's own download: a save-to copy that is cut and then
  // resumed by a second run, into a folder that exists (none is made).
  const std::filesystem::path copy = data_.path() / "copy" / "pull.mp4";
  EXPECT_EQ(dlctl({"download", "m-1", "--save-to", copy.string()}).code, 2);
  EXPECT_FALSE(std::filesystem::exists(copy.parent_path()));
  std::filesystem::create_directories(copy.parent_path());
  video.cut_next_after(1'200'000);
  auto saved = dlctl({"download", "m-1", "--save-to", copy.string()});
  ASSERT_EQ(saved.code, 0) << saved.out;
  EXPECT_NE(saved.out.find(R"(progress: {"id":"m-1","received":0,"total":0,"status":"preparing"})"),
            std::string::npos);
  EXPECT_NE(saved.out.find(R"(ok: {"outcome":"saved","path":)"), std::string::npos) << saved.out;
  {
    std::ifstream copied(copy, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == video.bytes());
  }

  auto opened = dlctl({"invoke", "get_recording", R"({"id":")" + local_id + R"("})"});
  ASSERT_EQ(opened.code, 0) << opened.out;
  auto row = json::parse(opened.out.substr(4, opened.out.find('\n') - 4));
  ASSERT_TRUE(row && row->is_object()) << opened.out;
  const std::filesystem::path file = row->find("file_path")->as_string();
  EXPECT_EQ(file.parent_path().parent_path(), videos / "Mythic+");
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(bytes == video.bytes());
  EXPECT_EQ(row->find("cloud_record_id")->as_string(), "m-1");
}

// The update check and a cloud pull's analysis through dlctl invoke: dlctl is
// no installed layout, so the check says so and the install fetches nothing;
// the analysis tracks come through the download helper (a refused link is
// renewed).
TEST_F(DlctlCloud, TheUpdateCheckAndACloudPullsAnalysisAnswer) {
  ASSERT_TRUE(keyring_.ok()) << "dbus-daemon or gnome-keyring-daemon did not come up";
  ASSERT_EQ(dlctl({"cloud", "login-token", kSecretToken}).code, 0);
  const std::string package = service_->origin() + "/downloads/app.tar.gz";
  service_->route("GET", "/api/v1/releases/latest", [package](const FakeRequest&) {
    return FakeReply::json(R"({"version":"99.0.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",)"
                           R"("platforms":{"linux-x86_64":{"url":")" +
                           package + R"(","signature":"c2ln"}}})");
  });
  auto checked = dlctl({"invoke", "check_update"});
  ASSERT_EQ(checked.code, 0) << checked.out;
  EXPECT_NE(checked.out.find(R"("available":true)"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find(R"("install_blocked":"not_installed_layout")"), std::string::npos)
      << checked.out;

  testing::FakeStorage events(*service_, "/storage/c-9.events", 4'000, 31);
  testing::FakeStorage meta(*service_, "/storage/c-9.meta", 300, 32);
  testing::FakeStorage video(*service_, "/storage/c-9.mp4", 10, 33);
  auto item = [](const char* kind, const testing::FakeStorage& file) {
    return R"({"id":"t","kind":")" + std::string(kind) +
           R"(","name":"x","content_type":"application/octet-stream","status":"ready","size_bytes":)" +
           std::to_string(file.size()) + R"(,"url":")" + file.url() + R"(","expires_at":"x"})";
  };
  testing::serve_cloud_recording(*service_, "c-9", R"({"id":"c-9","status":"ready"})", video,
                                 "[" + item("analysis_events", events) + "," +
                                     item("analysis_meta", meta) + "]");
  service_->push("GET", "/storage/c-9.events", FakeReply::error(403, "forbidden", "expired"));
  auto loaded = dlctl({"invoke", "analysis_package", R"({"id":"c-9"})"});
  EXPECT_EQ(loaded.out.rfind(R"(ok: "ready")", 0), 0u) << loaded.out;
  const auto cache = data_.path() / "DuskLanterns" / "analysis-cache";
  std::ifstream in(cache / "c-9.mp4.events.parquet", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            events.bytes());
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/recordings/c-9/tracks").size(), 2u);
}

}  // namespace
}  // namespace dl::cloud
