// The loopback shell with a real browser.
#include <gtest/gtest.h>

#include "loopback_fixture.hpp"

namespace dl::platform {
namespace {

// Waits until the process group `leader` led is gone: its helpers get a
// while after the leader's SIGTERM, then SIGKILL; only a hang reaches the end.
void end_group(pid_t leader) {
  const auto alive = [leader] { return ::kill(-leader, 0) == 0; };
  if (!dl::testing::wait_until([&] { return !alive(); }, std::chrono::seconds(10))) {
    ::kill(-leader, SIGKILL);
    dl::testing::wait_until([&] { return !alive(); });
  }
}

// A real browser: the page gets the token from its address, its cookie opens
// the WebSocket, and the page's policy lets it through. The page reports the
// answer it got with a second command. Chromium is started by the test on the
// address, or by the shell itself, through its start page.
TEST(LoopbackShellBrowser, HeadlessChromiumPageInvokesACommand) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  for (const bool shell_opens : {false, true}) {
    SCOPED_TRACE(shell_opens ? "opened by the shell" : "opened on the address");
    const dl::test::TempDir tmp(shell_opens ? "dl-loopback-chromium-shell"
                                            : "dl-loopback-chromium-direct");
    const fs::path root = tmp.path();
    write_file(root / "ui" / "index.html",
               "<!doctype html><html><head><meta charset=\"utf-8\">"
               "<script src=\"/app.js\" defer></script></head><body></body></html>");
    write_file(root / "ui" / "app.js",
               "const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);\n"
               "ws.onopen = () => ws.send(JSON.stringify({kind: 'invoke', id: 1, cmd: "
               "'plugin:app|name'}));\n"
               "ws.onmessage = (m) => { if (JSON.parse(m.data).id === 1) ws.send(JSON.stringify("
               "{kind: 'invoke', id: 2, cmd: 'report', args: {seen: m.data}})); };\n");
    LoopbackShell shell(LoopbackOptions{.ui_dir = root / "ui",
                                        .open_window = false,
                                        .announce = nullptr,
                                        .browser_profile = root / "profile",
                                        .take_signals = false});
    std::promise<std::string> reported;
    std::once_flag once;
    std::thread runner([&] {
      AppSetup setup;
      setup.invoke = [&](InvokeRequest& request) {
        if (request.command != "report") return false;
        const json::Value* seen = std::get<json::Value>(request.payload).find("seen");
        std::call_once(once, [&] { reported.set_value(seen ? seen->as_string() : ""); });
        request.responder.answer(true, "null");
        return true;
      };
      shell.run(std::move(setup));
    });
    const std::string url = shell.wait_url();

    pid_t browser = -1;
    if (shell_opens) {
      // The shell finds /usr/bin/chromium on PATH and ends it when it ends.
      const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
      ::setenv("PATH", ("/usr/bin:" + old_path).c_str(), 1);
      WindowRequest request;
      request.label = "main";
      request.page = "index.html";
      request.width = 800;
      request.height = 600;
      request.browser_args = {"--headless", "--disable-gpu"};
      auto opened = shell.open_window(request);
      ::setenv("PATH", old_path.c_str(), 1);
      ASSERT_TRUE(opened) << opened.error();
    } else {
      browser = ::fork();
      ASSERT_GE(browser, 0);
      if (browser == 0) {
        // A group of its own, so that its helper processes end with it.
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        const std::string profile = "--user-data-dir=" + (root / "profile").string();
        ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                "--no-first-run", profile.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::setpgid(browser, browser);  // also from this side, whichever runs first
    }
    auto future = reported.get_future();
    const bool answered = future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (browser > 0) {
      // Chromium's helpers write into the profile until they have ended: end
      // the whole group and wait until it is gone before the profile is removed.
      ::kill(-browser, SIGTERM);
      int status = 0;
      ::waitpid(browser, &status, 0);
      end_group(browser);
    }
    shell.exit(0);
    runner.join();
    ASSERT_TRUE(answered) << "the page never reported";
    EXPECT_EQ(future.get(), R"({"kind":"answer","id":1,"ok":true,"value":"DuskLanterns"})");
    if (shell_opens) {
      // The start page went when its token was spent.
      for (const auto& entry : fs::directory_iterator(root / "profile")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("start-")) << entry.path();
      }
    }
  }
}

// A plain HTTP server on a loopback port of its own that answers every
// request with a few bytes of "video" and counts the requests.
class CountingMediaHost {
 public:
  CountingMediaHost() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CountingMediaHost() {
    io_.stop();
    thread_.join();
  }
  std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int requests() const { return requests_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto peer = std::make_shared<tcp::socket>(std::move(socket));
      auto buffer = std::make_shared<std::string>();
      asio::async_read_until(*peer, asio::dynamic_buffer(*buffer), "\r\n\r\n",
                             [this, peer, buffer](boost::system::error_code read, std::size_t) {
                               if (read) return;
                               ++requests_;
                               static const std::string answer =
                                   "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
                                   "Access-Control-Allow-Origin: *\r\nContent-Length: 4\r\n"
                                   "Connection: close\r\n\r\nnope";
                               asio::async_write(*peer, asio::buffer(answer),
                                                 [peer](boost::system::error_code, std::size_t) {});
                             });
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// Chromium under the shell's policy: a video from the origin that stands in
// for the media host is fetched; one from another origin is refused before
// any request leaves the page.
TEST(LoopbackShellBrowser, VideosComeOnlyFromTheMediaHosts) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  CountingMediaHost allowed;
  CountingMediaHost other;
  const dl::test::TempDir tmp("dl-loopback-media");
  const fs::path root = tmp.path();
  write_file(root / "ui" / "index.html",
             "<!doctype html><html><head><meta charset=\"utf-8\">"
             "<script src=\"/app.js\" defer></script></head><body></body></html>");
  write_file(root / "ui" / "app.js",
             "const refused = [];\n"
             "document.addEventListener('securitypolicyviolation', (e) => refused.push("
             "e.violatedDirective + ' ' + e.blockedURI));\n"
             "const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);\n"
             "const ended = (v) => new Promise((done) => { v.onerror = done; "
             "v.onloadedmetadata = done; });\n"
             "ws.onopen = async () => {\n"
             "  const a = document.createElement('video'); a.src = '" + allowed.origin() +
                 "/a.mp4';\n"
             "  const b = document.createElement('video'); b.src = '" + other.origin() +
                 "/b.mp4';\n"
             "  document.body.append(a, b);\n"
             "  await Promise.all([ended(a), ended(b)]);\n"
             "  await new Promise((r) => setTimeout(r, 0));\n"
             "  ws.send(JSON.stringify({kind: 'invoke', id: 1, cmd: 'report', "
             "args: {seen: refused.join('\\n')}}));\n"
             "};\n");
  LoopbackShell shell(LoopbackOptions{.ui_dir = root / "ui",
                                      .open_window = false,
                                      .announce = nullptr,
                                      .browser_profile = root / "profile",
                                      .take_signals = false,
                                      .media_sources = {allowed.origin()}});
  std::promise<std::string> reported;
  std::once_flag once;
  std::thread runner([&] {
    AppSetup setup;
    setup.invoke = [&](InvokeRequest& request) {
      if (request.command != "report") return false;
      const json::Value* seen = std::get<json::Value>(request.payload).find("seen");
      std::call_once(once, [&] { reported.set_value(seen ? seen->as_string() : ""); });
      request.responder.answer(true, "null");
      return true;
    };
    shell.run(std::move(setup));
  });
  const std::string url = shell.wait_url();
  const pid_t browser = ::fork();
  ASSERT_GE(browser, 0);
  if (browser == 0) {
    ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    const std::string profile = "--user-data-dir=" + (root / "profile").string();
    ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
            "--no-first-run", "--autoplay-policy=no-user-gesture-required", profile.c_str(),
            url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(browser, browser);
  auto future = reported.get_future();
  const bool answered = future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::kill(-browser, SIGTERM);
  int status = 0;
  ::waitpid(browser, &status, 0);
  end_group(browser);
  shell.exit(0);
  runner.join();
  ASSERT_TRUE(answered) << "the page never reported";
  EXPECT_EQ(future.get(), "media-src " + other.origin() + "/b.mp4");
  EXPECT_GE(allowed.requests(), 1);
  EXPECT_EQ(other.requests(), 0);
}

}  // namespace
}  // namespace dl::platform
