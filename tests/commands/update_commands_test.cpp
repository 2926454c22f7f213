// The update commands against a fake release server: the check, the install
// of a signed release archive in place of an installed copy, the restart, and
// every refusal, each leaving the running copy as it was.
#include "commands/update_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/app_info.hpp"
#include "cloud/auth.hpp"
#include "cloud/endpoint.hpp"
#include "commands/helpers.hpp"
#include "config/config_store.hpp"
#include "net/http.hpp"
#include "orchestrator/fake_recorder.hpp"
#include "platform/secret/fake_secret_store.hpp"
#include "support/child_process.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/minisign_signer.hpp"
#include "support/test_ca.hpp"
#include "update/updater.hpp"

namespace dl::commands::testing {
namespace {

namespace fs = std::filesystem;
using dl::testing::FakeReply;
using dl::testing::FakeRequest;
using dl::testing::FakeService;
using dl::testing::TestCa;

using SigningKey = dl::testing::MinisignSigner;
using dl::testing::base64;

// Parent folders are created on the way, and an existing file is overwritten. The mode is set
// explicitly, so the result does not depend on the umask; without an argument the file is readable
// and writable by its owner alone.
void write_file(const fs::path& path, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the permissions change and before a caller runs or reads the file.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// A missing file reads as an empty string, so a comparison with expected text fails without an
// exception being thrown here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This is mode 0750. The execute bit matters because `FolderPlatform::restart` really runs the
// laid out program.
constexpr auto kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// An installed copy: a program that reports its version, and its interface.
void lay_out_copy(const fs::path& root, const std::string& version) {
  // The script echoes its arguments through `$*`, so its output shows both which version ran and
  // how it was started: version 0.1.26 run with `--no-window` prints "DuskLanterns 0.1.26
  // --no-window".
  write_file(root / "bin" / "dusklanterns", "#!/bin/sh\necho \"DuskLanterns " + version + " $*\"\n",
             kExec);
  write_file(root / "share" / "dusklanterns" / "ui" / "index.html", "<p>" + version + "</p>");
}

// Every file below `root` with its content, for "left untouched".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map is ordered by relative path, so two snapshots compare equal whatever order the
  // directory iterator yields. An added, removed or changed file makes them differ; modes and
  // empty folders are not part of the comparison.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  }
  return files;
}

// The whole message must match, not a part of it, so rewording a log line in the commands means
// changing the text in the tests too.
bool logged(const dl::testing::LogCapture& logs, const std::string& text) {
  for (const std::string& message : logs.messages_of("dusklanterns::commands")) {
    if (message == text) return true;
  }
  return false;
}

// Stands in for the process: the running copy is a folder of the test, and a
// restart runs that copy's program and keeps what it printed.
class FolderPlatform final : public update::UpdatePlatform {
 public:
  explicit FolderPlatform(fs::path root) : root_(std::move(root)) {}
  // The layout is worked out again from the disk at each call. That lets a test drop a stray file
  // into the folder between two calls and see the answer change.
  Result<update::InstalledLayout, std::string> running_copy() override {
    return update::layout_of(root_ / "bin" / "dusklanterns");
  }
  // Unlike a real restart this one returns: the program runs to its end as a child and its output
  // is kept. Success is reported whatever the child did, so a test has to look at
  // `restarted_output` to learn whether the right program ran.
  Result<void, std::string> restart(const update::InstalledLayout& layout) override {
    auto run = dl::testing::run_and_capture({layout.executable().string(), "--no-window"});
    // The lock is taken after the child has finished, so it is not held during the run, and the
    // output and the count change together.
    std::lock_guard lock(mutex);
    restarted_output = run.out;
    ++restarts;
    return {};
  }
  std::mutex mutex;
  std::string restarted_output;  // guarded by mutex
  int restarts = 0;              // guarded by mutex

 private:
  fs::path root_;
};

// Joins the dispatcher of the base fixture to a local HTTPS release server, a signing key and a
// folder that plays the installed copy. The service origin, HTTP settings, update platform and
// public key are process-wide, so what `SetUp` points at this test `TearDown` must point back. A
// typical test calls `offer` and `serve_package`, then `check`, then `install_update`, because an
// install needs the release found by a check before it.
class UpdateCommandsTest : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, which would otherwise run without
    // a service.
    ASSERT_TRUE(ca_.ok());
    service_ = std::make_unique<FakeService>(ca_);
    cloud::set_service_origin(service_->origin());
    // The client has to trust the test's own CA, since the fake service presents a certificate
    // that no public authority issued.
    net::set_http_settings({ca_.ca_file(), false});
    secrets_ = std::make_shared<platform::FakeSecretStore>();
    // The factory captures its own shared pointer and hands out the same store each time it is
    // asked, so what is saved through one handle is visible through the next.
    cloud::install_credential_store([store = secrets_] {
      return Result<std::shared_ptr<platform::SecretStore>, platform::SecretError>(store);
    });
    cloud::store_auth_token_cached("");
    root_ = data_ / "opt" / "dusklanterns";
    // The copy carries the version of the build under test, while the tests spell out "0.1.25" as
    // the current version and offer 0.1.24 and 0.1.26 around it. Raising `kAppVersion` therefore
    // means moving those literals as well.
    lay_out_copy(root_, std::string(kAppVersion));
    platform_ = std::make_shared<FolderPlatform>(root_);
    update::set_update_platform(platform_);
    // Signatures made with `key_` verify from here on; a test that needs a refusal signs with a
    // fresh `SigningKey`.
    update::set_updater_public_key(key_.public_key_b64());
    manage();
  }
  void TearDown() override {
    // The platform refers to a folder of this test, so it must not stay installed for the next
    // one.
    update::set_update_platform(nullptr);
    update::set_updater_public_key("");
    cloud::set_service_origin(std::string(cloud::kServiceOrigin));
    net::set_http_settings({});
    DispatcherFixture::TearDown();
  }

  // The archive of a copy laid out for `version`, made with tar and gzip.
  std::string release_archive(const std::string& version) {
    const fs::path staging = data_ / ("release-" + version);
    lay_out_copy(staging, version);
    // The word "new" sets the packaged page apart from the one `lay_out_copy` writes, so a test
    // can tell that the page really came out of the archive.
    write_file(staging / "share" / "dusklanterns" / "ui" / "index.html",
               "<p>new " + version + "</p>");
    const fs::path out = data_ / ("release-" + version + ".tar.gz");
    // With `-C` and "." the members are named relative to the copy's root, so `bin` and `share`
    // sit at the top of the archive with no folder around them.
    EXPECT_EQ(dl::testing::run_command({"tar", "-czf", out.string(), "-C", staging.string(), "."}),
              0);
    return read_file(out);
  }
  // An archive written by Python's tarfile with one extra member.
  std::string python_archive(const std::string& member_script) {
    // Repeated calls reuse this folder and overwrite the same archive file. Archives made earlier
    // are unaffected, because the caller holds their bytes in memory.
    const fs::path staging = data_ / "py-release";
    lay_out_copy(staging, "0.1.26");
    const fs::path out = data_ / "py-release.tar.gz";
    // Python is used because the tar program may strip a leading slash or `..` from names when it
    // packs, while `TarInfo` keeps a name as given. `member_script` is pasted in as source after
    // `extra` is defined. The valid copy is added first, so an unpacker meets good members before
    // the bad one.
    const std::string script =
        "import io, sys, tarfile\n"
        "t = tarfile.open(sys.argv[1], 'w:gz')\n"
        "t.add(sys.argv[2], arcname='.')\n"
        "def extra(name, data=b'x', kind=tarfile.REGTYPE, link=''):\n"
        "    info = tarfile.TarInfo(name); info.type = kind; info.linkname = link; info.size = "
        "len(data) if kind == tarfile.REGTYPE else 0\n"
        "    t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n" +
        member_script + "\nt.close()\n";
    EXPECT_EQ(dl::testing::run_command({"python3", "-c", script, out.string(), staging.string()}),
              0);
    return read_file(out);
  }

  // Serves `doc` for the main check and `stable_doc` (or 204) for the stable one.
  void offer(const std::string& version, const std::string& signature,
             std::optional<std::string> stable_version = std::nullopt,
             const std::string& package_path = "/downloads/app.tar.gz",
             std::string package_origin = "") {
    if (package_origin.empty()) package_origin = service_->origin();
    const std::string url = package_origin + package_path;
    // Both documents share one URL and one signature and differ in version and notes. The
    // arguments go into the JSON unescaped, so they must not contain quotes or backslashes.
    auto doc = [url, signature](const std::string& v, const std::string& notes) {
      return R"({"version":")" + v + R"(","notes":")" + notes +
             R"(","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" + url +
             R"(","signature":")" + signature + R"("}}})";
    };
    const std::string main_doc = doc(version, "fixes");
    const std::string stable_doc = stable_version ? doc(*stable_version, "stable notes") : "";
    // The main and the stable check ask the same path and are told apart by the `channel` query.
    // The handler captures copies of the documents because it is called long after `offer` has
    // returned.
    service_->route("GET", "/api/v1/releases/latest", [=](const FakeRequest& request) {
      if (request.query_value("channel") == std::optional<std::string>("stable")) {
        if (stable_doc.empty()) {
          FakeReply none;
          none.status = 204;
          return none;
        }
        return FakeReply::json(stable_doc);
      }
      return FakeReply::json(main_doc);
    });
  }
  void serve_package(const std::string& bytes) {
    service_->route("GET", "/downloads/app.tar.gz", [bytes](const FakeRequest&) {
      FakeReply reply;
      reply.body = bytes;
      reply.headers.emplace_back("Content-Type", "application/gzip");
      return reply;
    });
  }
  // Problems are reported with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. After a failure the caller gets a value without the usual fields, so it should not
  // count on `find` succeeding.
  json::Value check() {
    auto answer = call("check_update", "{}");
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "none");
    auto value = json::parse(answer ? answer->json : "null");
    return value ? *value : json::Value();
  }
  // Looks beside the installed copy, where an install might leave a staging or backup folder. The
  // archives and folders built by the helpers lie one level higher, in `data_`, and so do not show
  // up here.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.parent_path())) {
      if (entry.path() != root_) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Declared before `service_`, which is built from it; members are destroyed in reverse order, so
  // the CA outlives the service.
  TestCa ca_;
  std::unique_ptr<FakeService> service_;
  std::shared_ptr<platform::FakeSecretStore> secrets_;
  SigningKey key_;
  fs::path root_;
  std::shared_ptr<FolderPlatform> platform_;
};

// Follows one release from check to restart. Main and stable both offer 0.1.26, hence
// `latest_is_stable` is true and the stable version is no downgrade from 0.1.25.
TEST_F(UpdateCommandsTest, AGoodUpdateInstallsAndTheRestartedProgramReportsTheNewVersion) {
  const std::string archive = release_archive("0.1.26");
  offer("0.1.26", key_.sign(archive), "0.1.26");
  serve_package(archive);
  // Stands for a marker left by the running session; the install must have removed it by the time
  // it answers.
  write_file(data_ / "logs" / "crash" / "session.running", "0.1.25");

  const json::Value info = check();
  ASSERT_TRUE(info.is_object());
  EXPECT_TRUE(info.find("available")->as_bool());
  EXPECT_EQ(info.find("current")->as_string(), "0.1.25");
  EXPECT_EQ(info.find("latest")->as_string(), "0.1.26");
  EXPECT_EQ(info.find("notes")->as_string(), "fixes");
  EXPECT_TRUE(info.find("latest_is_stable")->as_bool());
  EXPECT_EQ(info.find("stable_version")->as_string(), "0.1.26");
  EXPECT_FALSE(info.find("stable_is_downgrade")->as_bool());

  // A null flag has to be accepted, just like the missing one in the second call below.
  auto installed = call("install_update", R"({"auto":null})");
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, (Answer{true, "null"}));
  {
    // The inner block releases the mutex before the next install call. `restart` takes the same
    // mutex, so holding it across a call that restarts would deadlock.
    std::lock_guard lock(platform_->mutex);
    EXPECT_EQ(platform_->restarts, 1);
    EXPECT_EQ(platform_->restarted_output, "DuskLanterns 0.1.26 --no-window\n");
  }
  EXPECT_EQ(read_file(root_ / "share" / "dusklanterns" / "ui" / "index.html"), "<p>new 0.1.26</p>");
  // The streamed part is evaluated only when the expectation fails, so `front()` is not reached on
  // an empty list.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  EXPECT_FALSE(fs::exists(data_ / "logs" / "crash" / "session.running"));

  // Progress: one event per chunk, growing to the whole package.
  std::uint64_t last = 0;
  int progress = 0;
  for (const auto& [event, payload] : handle_->events()) {
    if (event != "update:progress") continue;
    ++progress;
    auto value = json::parse(payload);
    ASSERT_TRUE(value);
    // The comparison is strict and starts from zero, so an empty first event or a repeated amount
    // fails.
    EXPECT_GT(value->find("downloaded")->as_u64(), last);
    last = value->find("downloaded")->as_u64();
    EXPECT_EQ(value->find("total")->as_u64(), archive.size());
  }
  // Without this the loop above would pass even if no progress event had been sent.
  EXPECT_GT(progress, 0);
  EXPECT_EQ(last, archive.size());

  // A second install after one check has nothing left to install.
  auto again = call("install_update", "{}");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Answer{false, R"("backend: No pending update — call check_update first")"}));
}

struct Refusal {
  const char* name;
  const char* text;  // the start of the refusal's text after "backend: "
};

TEST_F(UpdateCommandsTest, ABadPackageIsRefusedAndTheRunningCopyStaysAsItWas) {
  const std::string good = release_archive("0.1.26");
  SigningKey other;
  const std::string truncated = good.substr(0, good.size() / 2);
  const std::string escaping = python_archive("extra('../outside.txt')");
  // The path starts inside `share`, so a look at its first component alone would let it through.
  // One `..` returns to the root and the other two climb on, which resolves to
  // `../../outside.txt`.
  const std::string deep_escape = python_archive("extra('share/../../../outside.txt')");
  // The target is relative to the link's own folder, `share/dusklanterns`: two steps up reach the
  // root of the copy and the third leaves it.
  const std::string link_escape =
      python_archive("extra('share/dusklanterns/out', kind=tarfile.SYMTYPE, link='../../..')");
  // The absolute target still lies in the test's data folder, so an unpacker that wrote it would
  // do no harm elsewhere.
  const fs::path absolute_target = data_ / "absolute.txt";
  const std::string absolute = python_archive("extra('" + absolute_target.string() + "')");
  struct Case {
    Refusal refusal;
    std::string package;
    std::string signature;
  };
  // The expected text shows which stage refused. The damaged and escaping archives are signed with
  // `key_` over their exact bytes, so they pass the signature and must be stopped while unpacking.
  // The same truncated bytes appear twice: with their own signature the archive is at fault, with
  // the signature of the full package the signature is.
  const std::vector<Case> cases = {
      {{"signed by another key", "the update was signed with another key"}, good, other.sign(good)},
      {{"signature of other bytes", "the update's signature does not match its package"},
       good,
       key_.sign(good + "x")},
      {{"signature not minisign", "the update's signature is not a minisign signature"},
       good,
       base64("garbage")},
      {{"truncated archive, signed as it is", "the update archive is truncated or damaged"},
       truncated,
       key_.sign(truncated)},
      {{"truncated download", "the update's signature does not match its package"},
       truncated,
       key_.sign(good)},
      {{"path leaving its folder",
        "the update archive holds a path outside its folder: ../outside.txt"},
       escaping,
       key_.sign(escaping)},
      {{"path climbing out later", "the update archive holds a path outside its folder"},
       deep_escape,
       key_.sign(deep_escape)},
      {{"link leaving its folder", "the update archive holds a link outside its folder"},
       link_escape,
       key_.sign(link_escape)},
      {{"absolute path", "the update archive holds a path outside its folder"},
       absolute,
       key_.sign(absolute)},
  };
  // One snapshot serves all cases, so damage done by an earlier case would also show in the later
  // ones.
  const auto before = snapshot(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.name);
    // Each case offers and checks afresh, because an install call can use up the release that the
    // check found.
    offer("0.1.26", c.signature);
    serve_package(c.package);
    (void)check();
    auto answer = call("install_update", "{}");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    // The answer is a JSON string, so its opening quote belongs to the prefix. Only the start is
    // compared, which leaves room for detail such as the offending path.
    EXPECT_TRUE(answer->json.starts_with(std::string("\"backend: ") + c.refusal.text))
        << answer->json;
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(data_ / "opt" / "outside.txt"));
    EXPECT_FALSE(fs::exists(absolute_target));
    std::lock_guard lock(platform_->mutex);
    EXPECT_EQ(platform_->restarts, 0);
  }
}

// The body breaks off during the transfer, so the refusal has to come from the download itself,
// before any signature is compared. The rest of the message is left open.
TEST_F(UpdateCommandsTest, ADownloadCutShortIsRefused) {
  const std::string good = release_archive("0.1.26");
  offer("0.1.26", key_.sign(good));
  service_->push("GET", "/downloads/app.tar.gz", FakeReply::with_fault(FakeReply::Fault::CutBody));
  (void)check();
  const auto before = snapshot(root_);
  auto answer = call("install_update", "{}");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_TRUE(answer->json.starts_with("\"backend: the update download")) << answer->json;
  EXPECT_EQ(snapshot(root_), before);
}

// The older package is correctly signed, so the version comparison is what keeps it out. With
// nothing newer on offer, `latest` repeats the running 0.1.25 and the notes stay empty, while the
// stable 0.1.24 is still reported and marked as a downgrade.
TEST_F(UpdateCommandsTest, ADowngradeIsNotOfferedAndSoNotInstalled) {
  const std::string older = release_archive("0.1.24");
  offer("0.1.24", key_.sign(older), "0.1.24");
  serve_package(older);
  const auto before = snapshot(root_);
  const json::Value info = check();
  EXPECT_FALSE(info.find("available")->as_bool());
  EXPECT_EQ(info.find("latest")->as_string(), "0.1.25");
  EXPECT_EQ(info.find("notes")->as_string(), "");
  EXPECT_TRUE(info.find("latest_is_stable")->as_bool());
  EXPECT_EQ(info.find("stable_version")->as_string(), "0.1.24");
  EXPECT_TRUE(info.find("stable_is_downgrade")->as_bool());
  EXPECT_FALSE(info.find("auto_blocked")->as_bool());

  auto answer = call("install_update", R"({"auto":true})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Answer{false, R"("backend: No pending update — call check_update first")"}));
  EXPECT_EQ(snapshot(root_), before);
  // The refusal must come before any download, not after one.
  EXPECT_TRUE(service_->requests_to("GET", "/downloads/app.tar.gz").empty());
}

TEST_F(UpdateCommandsTest, NoInstallWhileARecordingRuns) {
  const std::string good = release_archive("0.1.26");
  offer("0.1.26", key_.sign(good));
  serve_package(good);
  auto recorder =
      std::make_shared<orchestrator::FakeRecorder>(data_ / "videos", runtime::system_clock());
  state_->recorder = recorder;
  fs::create_directories(data_ / "videos");
  // Waits until the start has completed, so the recorder is already busy when the install is asked
  // for.
  auto started = runtime_->block_on(recorder->start_recording(std::nullopt, 0));
  ASSERT_TRUE(started);
  (void)check();
  const auto before = snapshot(root_);
  auto answer = call("install_update", R"({"auto":true})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Answer{false, R"("backend: recording_in_progress")"}));
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_TRUE(service_->requests_to("GET", "/downloads/app.tar.gz").empty());
  // The call was automatic, yet it does not count as an attempt: being refused for a recording
  // must not bring the automatic block closer.
  EXPECT_EQ(config::read_config(data_ / "config.toml").update_attempt_count, 0u);
  // The pending release was used up by the refused call.
  auto again = call("install_update", "{}");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Answer{false, R"("backend: No pending update — call check_update first")"}));
}

// The saved count is 0 at the first check and 1 at the second, so both go ahead. After the second
// failure it is 2, and from then on the check reports `auto_blocked` and an automatic install is
// refused.
TEST_F(UpdateCommandsTest, TwoFailedAutomaticAttemptsBlockTheThirdButNotAManualOne) {
  const std::string good = release_archive("0.1.26");
  offer("0.1.26", SigningKey().sign(good));  // never verifies
  serve_package(good);
  dl::testing::LogCapture logs;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const json::Value info = check();
    EXPECT_FALSE(info.find("auto_blocked")->as_bool());
    auto answer = call("install_update", R"({"auto":true})");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    // Read back from the file, which shows that the count is saved and not just held in memory.
    const auto saved = config::read_config(data_ / "config.toml");
    EXPECT_EQ(saved.update_attempt_version, "0.1.26");
    EXPECT_EQ(saved.update_attempt_count, static_cast<std::uint32_t>(attempt));
  }
  EXPECT_TRUE(check().find("auto_blocked")->as_bool());
  auto blocked = call("install_update", R"({"auto":true})");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, (Answer{false, R"("backend: update_auto_blocked")"}));
  EXPECT_TRUE(logged(logs,
                     "automatic update to 0.1.26 stood down after 2 failed attempts — manual "
                     "install still available"));
  (void)check();
  auto manual = call("install_update", R"({"auto":false})");
  ASSERT_TRUE(manual);
  // Failing at the signature proves that the manual call got past the block and fetched the
  // package.
  EXPECT_TRUE(manual->json.starts_with("\"backend: the update was signed with another key"))
      << manual->json;
  // A manual failure leaves the count at 2; only automatic attempts raise it.
  EXPECT_EQ(config::read_config(data_ / "config.toml").update_attempt_count, 2u);
}

// A copy that cannot take any update says why at the check, and neither a
// manual nor an automatic install fetches the package or counts an attempt.
TEST_F(UpdateCommandsTest, ACopyThatCannotInstallSaysWhyAndFetchesNothing) {
  const std::string good = release_archive("0.1.26");
  offer("0.1.26", key_.sign(good));
  serve_package(good);
  struct Case {
    const char* name;
    bool without_key;
    bool stray_file;
    const char* code;
    std::string text;
  };
  // The last case sets both obstacles at once to fix their order: the layout is reported before
  // the missing key.
  const Case cases[] = {
      {"no public key in the build", true, false, "no_public_key",
       std::string(update::kNoPublicKeyText)},
      {"not an installed layout", false, true, "not_installed_layout",
       "this copy of DuskLanterns is not an installed layout"},
      {"both: the layout is named", true, true, "not_installed_layout",
       "this copy of DuskLanterns is not an installed layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    update::set_updater_public_key(c.without_key ? "" : key_.public_key_b64());
    // A single unexpected file at the root is enough for the folder to stop counting as an
    // installed layout.
    if (c.stray_file) write_file(root_ / "notes.txt", "beside the program");
    const json::Value info = check();
    // The release is still announced; being unable to install it is reported separately in
    // `install_blocked`.
    EXPECT_TRUE(info.find("available")->as_bool());
    ASSERT_TRUE(info.find("install_blocked")->is_string());
    EXPECT_EQ(info.find("install_blocked")->as_string(), c.code);
    for (const char* args : {R"({"auto":true})", R"({"auto":false})"}) {
      (void)check();
      auto answer = call("install_update", args);
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->ok);
      EXPECT_TRUE(answer->json.starts_with("\"backend: " + c.text)) << answer->json;
    }
    EXPECT_TRUE(service_->requests_to("GET", "/downloads/app.tar.gz").empty());
    EXPECT_EQ(config::read_config(data_ / "config.toml").update_attempt_count, 0u);
    // Runs for the case without a stray file too, where removing a missing file simply returns
    // false.
    fs::remove(root_ / "notes.txt");
  }
  // With the key and the layout back, the check says nothing stands in the way.
  update::set_updater_public_key(key_.public_key_b64());
  EXPECT_TRUE(check().find("install_blocked")->is_null());
}

TEST_F(UpdateCommandsTest, TheTokenGoesOnlyToTheServiceHost) {
  cloud::store_auth_token_cached("secret-token");
  const std::string good = release_archive("0.1.26");
  const std::string other_host =
      "https://localhost:" + std::to_string(service_->port());  // same server, another host name
  struct Case {
    const char* name;
    std::string origin;
    bool keeps_token;
  };
  for (const Case& c :
       {Case{"service host", service_->origin(), true}, Case{"another host", other_host, false}}) {
    SCOPED_TRACE(c.name);
    // The signature comes from an unrelated key, so the install stops after the download. The copy
    // stays at 0.1.25 and the second case starts from the same state as the first.
    offer("0.1.26", SigningKey().sign(good), std::nullopt, "/downloads/app.tar.gz", c.origin);
    serve_package(good);
    // Created inside the loop, so a message logged for one host cannot satisfy the expectation for
    // the other.
    dl::testing::LogCapture logs;
    (void)check();
    // This is asserted before the install: the decision to drop the header is logged during the
    // check.
    EXPECT_EQ(logged(logs, "update download goes to localhost — dropping the auth header"),
              !c.keeps_token);
    // Requests pile up over the cases, so the earlier count is kept and exactly one more is
    // expected.
    const std::size_t seen = service_->requests_to("GET", "/downloads/app.tar.gz").size();
    (void)call("install_update", "{}");
    const auto downloads = service_->requests_to("GET", "/downloads/app.tar.gz");
    ASSERT_EQ(downloads.size(), seen + 1);
    EXPECT_EQ(downloads.back().header("authorization").has_value(), c.keeps_token);
    // A check sends the main request first and the stable one second, so the last two entries
    // belong to this round. Changing that order would break the two expectations below.
    const auto checks = service_->requests_to("GET", "/api/v1/releases/latest");
    ASSERT_GE(checks.size(), 2u);
    // The main check carries the token, the stable check never does.
    EXPECT_EQ(checks[checks.size() - 2].header("authorization"),
              std::optional<std::string>("Bearer secret-token"));
    EXPECT_FALSE(checks.back().header("authorization").has_value());
  }
  cloud::store_auth_token_cached("");
}

}  // namespace
}  // namespace dl::commands::testing

namespace dl::commands::testing {
namespace {

// The answer of check_update for what the two release checks find.
TEST_F(UpdateCommandsTest, TheCheckAnswersFromBothReleaseChecks) {
  // A flat document, with the URL and signature at the top level instead of under `platforms`. The
  // leading "v" must be gone from the answer, and the missing notes become an empty string for the
  // main release but null for the stable one.
  auto doc = [this](const std::string& version) {
    return R"({"version":"v)" + version + R"(","url":")" + service_->origin() +
           R"(/downloads/app.tar.gz","signature":"c2ln"})";
  };
  struct Case {
    const char* name;
    std::optional<FakeReply> main;    // none: 204
    std::optional<FakeReply> stable;  // none: 204
    // Compared as exact text, so the order of the fields matters as well as their values.
    std::string info;                 // the UpdateInfo as JSON text
  };
  // A stable version identical to the running one is reported as null. "0.1.25+linux" is different
  // text, but build metadata has no weight in version order, so it is offered without being a
  // downgrade. A failed stable check leaves its fields empty and does not fail the command.
  const std::vector<Case> cases = {
      {"nothing new, stable is the running version", std::nullopt, FakeReply::json(doc("0.1.25")),
       R"({"available":false,"current":"0.1.25","latest":"0.1.25","notes":"","latest_is_stable":true,"stable_version":null,"stable_notes":null,"stable_is_downgrade":false,"auto_blocked":false,"install_blocked":null})"},
      {"a pre-release while stable is older", FakeReply::json(doc("0.1.26-beta.1")),
       FakeReply::json(doc("0.1.24")),
       R"({"available":true,"current":"0.1.25","latest":"0.1.26-beta.1","notes":"","latest_is_stable":false,"stable_version":"0.1.24","stable_notes":null,"stable_is_downgrade":true,"auto_blocked":false,"install_blocked":null})"},
      {"the stable check fails", FakeReply::json(doc("0.1.26")),
       FakeReply::error(500, "server_error", "down"),
       R"({"available":true,"current":"0.1.25","latest":"0.1.26","notes":"","latest_is_stable":false,"stable_version":null,"stable_notes":null,"stable_is_downgrade":false,"auto_blocked":false,"install_blocked":null})"},
      {"the same version with other build metadata is offered as stable", std::nullopt,
       FakeReply::json(doc("0.1.25+linux")),
       R"({"available":false,"current":"0.1.25","latest":"0.1.25","notes":"","latest_is_stable":true,"stable_version":"0.1.25+linux","stable_notes":null,"stable_is_downgrade":false,"auto_blocked":false,"install_blocked":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is captured by copy, since the handler stays registered beyond this pass of the
    // loop.
    service_->route("GET", "/api/v1/releases/latest", [c](const FakeRequest& request) {
      const bool stable = request.query_value("channel") == std::optional<std::string>("stable");
      const std::optional<FakeReply>& reply = stable ? c.stable : c.main;
      if (reply) return *reply;
      FakeReply none;
      none.status = 204;
      return none;
    });
    dl::testing::LogCapture logs;
    auto answer = call("check_update", "{}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Answer{true, c.info}));
    // The failing stable check must stay silent in this log as well.
    EXPECT_TRUE(logs.messages_of("dusklanterns::commands").empty());
  }
}

// First the release route fails and the static file steps in; then the file is useless too, and
// the failed check must not discard 0.1.27, found earlier.
TEST_F(UpdateCommandsTest,
       TheStaticFileServesWhenTheReleaseRouteFailsAndAFailedCheckKeepsThePendingRelease) {
  // The document has `name` and no `version`, so the expected 0.1.27 has to be taken from the
  // name.
  const std::string doc =
      R"({"name":"0.1.27","notes":"from the file","platforms":{"linux-x86_64":{"url":")" +
      service_->origin() + R"(/downloads/app.tar.gz","signature":"c2ln"}}})";
  service_->route("GET", "/api/v1/releases/latest",
                  [](const FakeRequest&) { return FakeReply::error(503, "unavailable", "down"); });
  service_->route("GET", "/recorder/version.json", [doc](const FakeRequest& request) {
    EXPECT_TRUE(request.query.empty());
    return FakeReply::json(doc);
  });
  json::Value info = check();
  EXPECT_EQ(info.find("latest")->as_string(), "0.1.27");
  EXPECT_EQ(info.find("notes")->as_string(), "from the file");

  // Both endpoints fail: the command fails and the release found before stays.
  service_->route("GET", "/recorder/version.json",
                  [](const FakeRequest&) { return FakeReply::json("{}"); });
  auto failed = call("check_update", "{}");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_TRUE(failed->json.starts_with("\"backend: could not fetch a usable release document"))
      << failed->json;
  const std::size_t downloads = service_->requests_to("GET", "/downloads/app.tar.gz").size();
  (void)call("install_update", "{}");
  // No package is served in this test, so the install's answer is ignored. The extra request alone
  // proves that a pending release was still there to fetch.
  EXPECT_EQ(service_->requests_to("GET", "/downloads/app.tar.gz").size(), downloads + 1);
}

}  // namespace
}  // namespace dl::commands::testing
