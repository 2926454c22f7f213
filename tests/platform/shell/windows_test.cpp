// The loopback shell's windows: further windows' addresses, fresh addresses per
// opening, a refused page load and no child left behind.
#include <gtest/gtest.h>

#include "loopback_fixture.hpp"

namespace dl::platform {
namespace {

// Started without windows (--no-window), a further window is not opened but
// its one-time address is printed beside the main window's, its query kept
// whole.
TEST(LoopbackShellWindows, WithoutWindowsAFurtherWindowsAddressIsPrinted) {
  const dl::test::TempDir tmp("dl-announce");
  const fs::path root = tmp.path();
  write_file(root / "ui" / "index.html", "<!doctype html><title>ui</title>");
  write_file(root / "ui" / "replay.html", "<!doctype html><title>replay</title>");
  std::FILE* announce = std::tmpfile();
  ASSERT_NE(announce, nullptr);
  LoopbackShell shell(LoopbackOptions{.ui_dir = root / "ui",
                                      .open_window = false,
                                      .announce = announce,
                                      .browser_profile = root / "profile",
                                      .take_signals = false});
  std::thread runner([&] { shell.run(AppSetup{}); });
  shell.wait_url();
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root / "none").c_str(), 1);
  WindowRequest request;
  request.label = "replay";
  request.page = "replay.html?id=rec-1";
  request.width = 1100;
  request.height = 760;
  auto opened = shell.open_window(request);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();

  std::rewind(announce);
  std::string printed;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, announce) != nullptr) printed += chunk;
  const std::string origin = "http://127.0.0.1:" + std::to_string(shell.port());
  const std::regex line("main window: " + origin + R"(/\?token=[0-9a-f]{64}\n)" +
                        "replay window: " + origin +
                        R"(/replay\.html\?id=rec-1&token=([0-9a-f]{64})\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(printed, match, line)) << printed;
  EXPECT_FALSE(fs::exists(root / "profile")) << "no start page without a window";

  // The printed address opens the replay page once.
  const auto load = [&] {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    http::request<http::empty_body> req{http::verb::get,
                                        "/replay.html?id=rec-1&token=" + match[1].str(), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(shell.port()));
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };
  const auto page = load();
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_NE(page.body().find("<title>replay</title>"), std::string::npos);
  EXPECT_EQ(load().result_int(), 403u);

  // A query with a "#", a line break or other bytes an address cannot carry
  // as they are: the printed address is one line, holds no fragment (a
  // browser would not send the token in one), and what a browser sends of
  // it opens the page once, with the query the page was given.
  std::fseek(announce, 0, SEEK_END);
  struct Case {
    const char* what;
    std::string query;
    std::string encoded;
  };
  const Case cases[] = {
      {"a #", "id=rec#1&t=5", "id=rec%231&t=5"},
      {"a line break", "id=rec\n1", "id=rec%0A1"},
      {"white space and quotes", "name=a b\"c\t<d>", "name=a%20b%22c%09%3Cd%3E"},
      {"not plain ASCII", "name=K\xc3\xa4se", "name=K%C3%A4se"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long before = std::ftell(announce);
    WindowRequest further;
    further.label = "replay";
    further.page = "replay.html?" + c.query;
    ASSERT_TRUE(shell.open_window(further));
    std::fflush(announce);
    std::fseek(announce, before, SEEK_SET);
    std::string announced;
    char piece[512];
    while (std::fgets(piece, sizeof piece, announce) != nullptr) announced += piece;
    const std::string prefix = "replay window: " + origin + "/replay.html?" + c.encoded + "&token=";
    ASSERT_EQ(announced.rfind(prefix, 0), 0u) << announced;
    const std::string token = announced.substr(prefix.size(), 64);
    EXPECT_EQ(announced, prefix + token + "\n") << "one line, the token last";
    EXPECT_EQ(announced.find('#'), std::string::npos);
    const auto load_once = [&] {
      asio::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
      http::request<http::empty_body> req{
          http::verb::get, "/replay.html?" + c.encoded + "&token=" + token, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(shell.port()));
      http::write(stream, req);
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(stream, buffer, res);
      return res.result_int();
    };
    EXPECT_EQ(load_once(), 200u);
    EXPECT_EQ(load_once(), 403u);
  }
  shell.exit(0);
  runner.join();
  std::fclose(announce);
}

// Every opening of a window, the main window's reopening too, gets a
// one-time address of its own in a start page; the pages go with the shell.
TEST(LoopbackShellWindows, EveryOpeningGetsAFreshAddress) {
  const dl::test::TempDir tmp("dl-loopback-windows");
  const fs::path root = tmp.path();
  write_file(root / "ui" / "index.html", "<!doctype html><title>ui</title>");
  write_file(root / "ui" / "replay.html", "<!doctype html><title>replay</title>");
  // A stand-in for Chromium that writes its arguments to a file of its own.
  write_file(root / "bin" / "chromium",
             "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + (root / "args.").string() +
                 "$$.tmp\"\n: > \"" + (root / "args.").string() + "$$\"\n");
  fs::permissions(root / "bin" / "chromium", fs::perms::owner_all);
  // A profile folder others may read is made the user's own.
  fs::create_directories(root / "profile");
  fs::permissions(root / "profile", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root / "bin").c_str(), 1);
  LoopbackShell shell(LoopbackOptions{.ui_dir = root / "ui",
                                      .open_window = true,
                                      .announce = nullptr,
                                      .browser_profile = root / "profile",
                                      .take_signals = false});
  std::thread runner([&] { shell.run(AppSetup{}); });
  // However the test ends, the shell ends with it and PATH is restored.
  struct Finish {
    LoopbackShell& shell;
    std::thread& runner;
    std::string path;
    ~Finish() {
      ::setenv("PATH", path.c_str(), 1);
      shell.exit(0);
      if (runner.joinable()) runner.join();
    }
  } finish{shell, runner, old_path};
  shell.wait_url();
  const std::string host = "127.0.0.1:" + std::to_string(shell.port());

  // The --app argument of the n-th browser started.
  std::set<std::string> seen;
  auto next_app_argument = [&]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("args.") || name.ends_with(".tmp") || seen.count(name)) continue;
        seen.insert(name);
        std::ifstream in(entry.path().string() + ".tmp");
        std::string first;
        std::getline(in, first);
        return first;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  };
  auto load = [&](const std::string& address) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    http::request<http::empty_body> req{http::verb::get, address.substr(("http://" + host).size()), 11};
    req.set(http::field::host, host);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };

  std::set<std::string> tokens;
  std::vector<fs::path> pages;
  for (int opening = 0; opening < 3; ++opening) {
    SCOPED_TRACE(opening);
    if (opening == 1) {
      // The main window was closed: showing it opens it again. The stand-in
      // shows no window, so its launch counts as opening until the shell has
      // seen that browser end; shown before, it is only raised.
      ASSERT_TRUE(dl::testing::wait_until([&] { return !shell.has_window("main"); }))
          << "the shell still counts the first browser as opening the main window";
      ASSERT_TRUE(shell.present_window("main"));
    } else if (opening == 2) {
      WindowRequest request;
      request.label = "replay";
      request.page = "replay.html?id=1";
      request.width = 800;
      request.height = 600;
      ASSERT_TRUE(shell.open_window(request));
    }
    const std::string argument = next_app_argument();
    const StartPage start = read_start_page(argument, root / "profile");
    ASSERT_FALSE(start.token.empty());
    EXPECT_EQ(argument.find(start.token), std::string::npos);
    EXPECT_TRUE(tokens.insert(start.token).second) << "a token used twice";
    if (opening == 0) {
      EXPECT_EQ(start.token, shell.token());
    }
    pages.push_back(start.path);
    if (opening < 2) {
      const auto page = load(start.address);
      EXPECT_EQ(page.result_int(), 200u);
      EXPECT_EQ(std::string(page[http::field::set_cookie]).rfind("dl_token_", 0), 0u);
      EXPECT_FALSE(fs::exists(start.path));
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(fs::exists(pages.back()));
  shell.exit(0);
  runner.join();
  EXPECT_FALSE(fs::exists(pages.back())) << "a start page outlives the shell";
}

// A shell served from a thread of its own for the length of a test: it ends
// with this, however the test ends, and the PATH it was started with (when
// given) is restored then.
class ServedShell {
 public:
  explicit ServedShell(LoopbackOptions options, const fs::path* path = nullptr)
      : old_path_(std::getenv("PATH") ? std::getenv("PATH") : ""), set_path_(path != nullptr) {
    if (path) ::setenv("PATH", path->c_str(), 1);
    shell_ = std::make_unique<LoopbackShell>(std::move(options));
    runner_ = std::thread([this] { shell_->run(AppSetup{}); });
    shell_->wait_url();
  }
  ~ServedShell() { stop(); }
  void stop() {
    if (set_path_) ::setenv("PATH", old_path_.c_str(), 1);
    set_path_ = false;
    if (!shell_) return;
    shell_->exit(0);
    if (runner_.joinable()) runner_.join();
    shell_.reset();
  }
  LoopbackShell& operator*() { return *shell_; }
  LoopbackShell* operator->() { return shell_.get(); }

 private:
  std::string old_path_;
  bool set_path_;
  std::unique_ptr<LoopbackShell> shell_;
  std::thread runner_;
};

// A page load the shell refuses (the window's address opened once more, or
// without its token) gets the page that says how to reopen the window, in the
// interface language; anything else it refuses stays a bare "forbidden".
TEST(LoopbackShellReopenPage, AnswersARefusedPageLoad) {
  const dl::test::TempDir tmp("dl-loopback-reopen");
  const fs::path root = tmp.path();
  write_file(root / "ui" / "index.html", "<!doctype html><title>ui</title>");
  write_file(root / "ui" / "app.js", "console.log(1)");
  write_file(root / "ui" / "reopen.html",
             "<!doctype html><html lang=\"en\"><body><section lang=\"en\">reopen</section>"
             "<section lang=\"de\">wieder</section></body></html>");
  std::string language = "en";
  std::mutex language_mutex;
  ServedShell served(LoopbackOptions{.ui_dir = root / "ui",
                                     .open_window = false,
                                     .announce = nullptr,
                                     .browser_profile = root / "profile",
                                     .take_signals = false,
                                     .interface_language = [&] {
                                       std::lock_guard lock(language_mutex);
                                       return language;
                                     }});
  LoopbackShell& shell = *served;
  const std::string host = "127.0.0.1:" + std::to_string(shell.port());
  auto get = [&](const std::string& target, std::string host_header) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host_header);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };
  ASSERT_FALSE(exchange_launch_token(shell.port(), shell.token()).empty());
  struct Case {
    const char* what;
    std::string target;
    std::string host;
    bool page;  // the reopen page, else a bare refusal
  };
  const Case cases[] = {
      {"the spent launch address", "/?token=" + shell.token(), host, true},
      {"the main page without a token", "/", host, true},
      {"the replay page with a made-up token", "/replay.html?token=" + std::string(64, 'a'), host,
       true},
      {"a script with the spent token", "/app.js?token=" + shell.token(), host, false},
      {"another site's Host", "/?token=" + shell.token(), "evil.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = get(c.target, c.host);
    EXPECT_EQ(res.result_int(), 403u);
    EXPECT_EQ(res.body().find("<section lang=\"en\">reopen</section>") != std::string::npos, c.page)
        << res.body();
    EXPECT_EQ(res[http::field::set_cookie], "");
    if (c.page) {
      EXPECT_EQ(std::string(res[http::field::content_type]), "text/html; charset=utf-8");
      EXPECT_NE(std::string(res["Content-Security-Policy"]).find("script-src 'self'"),
                std::string::npos);
      EXPECT_EQ(res.body().rfind("<!doctype html><html lang=\"en\">", 0), 0u);
    }
  }
  {
    std::lock_guard lock(language_mutex);
    language = "de";
  }
  EXPECT_EQ(
      get("/?token=" + shell.token(), host).body().rfind("<!doctype html><html lang=\"de\">", 0),
      0u);
}

// The children of this process that have ended but were not waited for;
// with `all`, every child of this process, running or not.
std::vector<pid_t> zombie_children(bool all = false) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && (all || state == 'Z')) out.push_back(std::stoi(name));
  }
  return out;
}

// A Chromium that ends at once (its start handed on to the browser already
// running on the profile, or its window closed) is reaped then; one still
// running is ended and reaped with the shell.
TEST(LoopbackShellWindows, LeavesNoChildBehind) {
  const dl::test::TempDir tmp("dl-loopback-children");
  const fs::path root = tmp.path();
  write_file(root / "ui" / "index.html", "<!doctype html><title>ui</title>");
  write_file(root / "ui" / "replay.html", "<!doctype html><title>replay</title>");
  // The first start stays (writing its pid); later ones end at once.
  write_file(root / "bin" / "chromium", "#!/bin/sh\nif [ ! -e \"" + (root / "first").string() +
                                            "\" ]; then echo $$ > \"" + (root / "first").string() +
                                            "\"; exec /bin/sleep 600; fi\n: > \"" +
                                            (root / "ended.").string() + "$$\"\n");
  fs::permissions(root / "bin" / "chromium", fs::perms::owner_all);
  pid_t staying = 0;
  {
    const fs::path bin = root / "bin";
    ServedShell served(LoopbackOptions{.ui_dir = root / "ui",
                                       .open_window = true,
                                       .announce = nullptr,
                                       .browser_profile = root / "profile",
                                       .take_signals = false},
                       &bin);
    LoopbackShell& shell = *served;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The file is there before its pid is written: read until the pid is.
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream(root / "first") >> staying;
      if (staying > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(staying, 0);
    WindowRequest request;
    request.label = "replay";
    request.page = "replay.html?id=1";
    request.width = 800;
    request.height = 600;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shell.open_window(request));
    // The three replay windows' processes end at once; none is left unreaped.
    auto ended = [&] {
      int n = 0;
      for (const auto& e : fs::directory_iterator(root))
        n += e.path().filename().string().starts_with("ended.");
      return n;
    };
    // Until the three have ended and been waited for: the staying browser is
    // then the only child.
    while ((ended() < 3 || zombie_children(true) != std::vector<pid_t>{staying}) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ended(), 3);
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
    EXPECT_EQ(::kill(staying, 0), 0) << "the main window's browser still runs";
  }
  // The shell is gone: so is the browser it started, waited for.
  EXPECT_NE(::kill(staying, 0), 0);
  EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace dl::platform
