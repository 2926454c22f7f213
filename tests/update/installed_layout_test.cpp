// The installed layout: what `cmake --install` lays out is a copy the updater
// accepts, its program serves the installed interface, and the updater's
// restart starts the installed program again with the same arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

#include "base/paths.hpp"
#include "update/updater.hpp"
#include "support/child_process.hpp"
#include "support/minisign_signer.hpp"

namespace {

namespace fs = std::filesystem;
using dl::testing::run_and_capture;
using dl::testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A layout whose program is the restart probe.
fs::path probe_layout(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "dusklanterns");
  fs::copy_file(DL_RESTART_PROBE, root / "bin" / "dusklanterns");
  return root / "bin" / "dusklanterns";
}

TEST(InstalledLayout, TheRestartStartsTheInstalledProgramWithTheSameArgumentsAndNoOldDescriptor) {
  TempDir dir("dl-layout");
  const fs::path program = probe_layout(dir.path() / "dusklanterns");
  const auto run = run_and_capture({program.string(), "--no-window", "two words"});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "layout " + (dir.path() / "dusklanterns").string() +
                         "\nrestarted --no-window|two words (descriptor closed)\n");
}

// The running program installs a signed release over its own folder and
// restarts into it: the new program reports its version with the arguments.
TEST(InstalledLayout, ARunningCopyInstallsAReleaseOverItselfAndRestartsIntoTheNewVersion) {
  TempDir dir("dl-layout");
  const fs::path root = dir.path() / "dusklanterns";
  const fs::path program = probe_layout(root);
  std::ofstream(root / "share" / "dusklanterns" / "old.txt") << "old";
  const fs::path release = dir.path() / "release";
  fs::create_directories(release / "bin");
  fs::create_directories(release / "share" / "dusklanterns" / "ui");
  std::ofstream(release / "bin" / "dusklanterns")
      << "#!/bin/sh\nprintf 'DuskLanterns 0.1.26'; printf ' [%s]' \"$@\"; echo\n";
  fs::permissions(release / "bin" / "dusklanterns", fs::perms::owner_all);
  std::ofstream(release / "share" / "dusklanterns" / "ui" / "index.html") << "new";
  const fs::path archive = dir.path() / "release.tar.gz";
  ASSERT_EQ(
      dl::testing::run_command({"tar", "-czf", archive.string(), "-C", release.string(), "."}), 0);

  const dl::testing::MinisignSigner signer;
  struct Case {
    const char* name;
    std::string key;
    std::string expected;
    int code;
  };
  const std::string layout_line = "layout " + root.string() + "\n";
  const std::string package = read_file(archive);
  for (const Case& c : {
           Case{"another key", dl::testing::MinisignSigner().public_key_b64(),
                layout_line + "refused: the update was signed with another key\n", 5},
           Case{"the updater's key", signer.public_key_b64(),
                layout_line + "installed\nDuskLanterns 0.1.26 [--no-window] [two words]\n", 0},
       }) {
    SCOPED_TRACE(c.name);
    dl::testing::ChildOptions options;
    options.env = {{"DL_PROBE_PACKAGE", archive.string()},
                   {"DL_PROBE_SIGNATURE", signer.sign(package)},
                   {"DL_PROBE_KEY", c.key}};
    const auto run = run_and_capture({program.string(), "--no-window", "two words"}, options);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.expected);
  }
  EXPECT_EQ(read_file(root / "share" / "dusklanterns" / "ui" / "index.html"), "new");
  EXPECT_FALSE(fs::exists(root / "share" / "dusklanterns" / "old.txt"));
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"dusklanterns", "release", "release.tar.gz"}));
}

TEST(InstalledLayout, AFolderThatHoldsMoreThanTheProgramIsNoLayoutToReplace) {
  struct Case {
    const char* name;
    fs::path extra;  // relative to the layout's folder
  };
  for (const Case& c : {Case{"a file beside bin", "README"}, Case{"another program", "bin/other"},
                        Case{"another package's data", "share/applications"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("dl-layout");
    const fs::path program = probe_layout(dir.path() / "prefix");
    fs::create_directories((dir.path() / "prefix" / c.extra).parent_path());
    std::ofstream(dir.path() / "prefix" / c.extra) << "x";
    const auto run = run_and_capture({program.string()});
    EXPECT_EQ(run.code, 3);
    EXPECT_TRUE(
        run.out.starts_with("refused: this copy of DuskLanterns is not an installed layout"))
        << run.out;
  }
  EXPECT_FALSE(dl::update::layout_of(fs::path(DL_BUILD_DIR) / "app" / "dusklanterns"));
}

TEST(InstalledLayout, CmakeInstallGivesALayoutWhoseProgramServesTheInstalledInterface) {
  if (!fs::is_regular_file(fs::path(DL_SOURCE_DIR) / "ui" / "dist" / "index.html")) {
    GTEST_SKIP() << "the interface is not built";
  }
  TempDir dir("dl-install");
  const fs::path prefix = dir.path() / "opt" / "dusklanterns";
  const auto install =
      run_and_capture({"cmake", "--install", DL_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(install.code, 0) << install.out;
  ASSERT_TRUE(dl::update::layout_of(prefix / "bin" / "dusklanterns"));
  // The licence notice lies in the installed program's resource folder, the
  // licence data among the installed pages.
  const fs::path resources = dl::resource_dir_of(prefix / "bin" / "dusklanterns");
  EXPECT_EQ(resources, prefix / "share" / "dusklanterns");
  const std::string notice = read_file(resources / "THIRD-PARTY-LICENSES.txt");
  for (const char* part : {"FFmpeg", "vue 3.", "libavcodec-dev", "GNU GENERAL PUBLIC LICENSE"}) {
    EXPECT_NE(notice.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(read_file(prefix / "share" / "dusklanterns" / "ui" / "licenses.json").rfind("{\"ffmpeg\":{", 0), 0u);
  // Marks the installed page, so that the answer shows which copy was served.
  const fs::path index = prefix / "share" / "dusklanterns" / "ui" / "index.html";
  ASSERT_FALSE(read_file(index).empty());
  std::ofstream(index, std::ios::app) << "<!-- installed copy -->\n";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::setenv("APPDATA", (dir.path() / "appdata").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("DL_UI_DIR");
    const std::string program = (prefix / "bin" / "dusklanterns").string();
    ::execl(program.c_str(), program.c_str(), "--no-window", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  dl::testing::ChildGuard guard(child);
  ::close(out[1]);
  std::FILE* lines = ::fdopen(out[0], "r");
  const std::regex announce(R"(main window: http://127\.0\.0\.1:(\d+)(/\?token=[0-9a-f]{64})\n)");
  std::smatch match;
  std::string port, target;
  char buffer[1024];
  while (port.empty() && std::fgets(buffer, sizeof buffer, lines)) {
    const std::string line(buffer);
    if (std::regex_match(line, match, announce)) {
      port = match[1];
      target = match[2];
    }
  }
  ASSERT_FALSE(port.empty());

  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + port);
  http::write(stream, req);
  beast::flat_buffer body;
  http::response<http::string_body> res;
  http::read(stream, body, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_NE(res.body().find("<!-- installed copy -->"), std::string::npos)
      << res.body().substr(0, 300);

  ::kill(child, SIGINT);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  guard.reaped();
  std::fclose(lines);
}

}  // namespace
