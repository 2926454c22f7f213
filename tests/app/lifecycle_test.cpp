// The real program's life cycle: a second start hands its link to the first
// and ends; a fatal signal leaves a crash line, a crash text and the session
// marker, and the next start reports the unclean end; an orderly end removes
// the marker; a start minimised to the tray opens no window until the tray's
// "show". Each run has its own data folder and runtime folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "desktop.hpp"
#include "platform/capture/window_lookup.hpp"
#include "support/bus_peers.hpp"
#include "support/child_process.hpp"
#include "support/private_bus.hpp"
#include "support/process_table.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

using dl::testing::app::App;
using dl::testing::app::slurp;
using dl::testing::app::tray_item;
using dl::testing::app::wait_for;

// The main window's side of the shell: trades the launch token for the
// session cookie once, then sends commands as the interface does.
class Page {
 public:
  explicit Page(const std::string& url) {
    const std::regex form(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    std::smatch match;
    if (!std::regex_search(url, match, form)) return;
    port_ = match[1];
    host_ = "127.0.0.1:" + port_;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve("127.0.0.1", port_));
    beast::http::request<beast::http::empty_body> page{beast::http::verb::get,
                                                       "/?token=" + match[2].str(), 11};
    page.set(beast::http::field::host, host_);
    beast::http::write(stream, page);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> answer;
    beast::http::read(stream, buffer, answer);
    const std::string set_cookie(answer[beast::http::field::set_cookie]);
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  }

  // The status of a GET of `target` with the session cookie.
  int get(const std::string& target) {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve("127.0.0.1", port_));
    beast::http::request<beast::http::empty_body> request{beast::http::verb::get, target, 11};
    request.set(beast::http::field::host, host_);
    request.set(beast::http::field::cookie, cookie_);
    beast::http::write(stream, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> answer;
    beast::http::read(stream, buffer, answer);
    return static_cast<int>(answer.result_int());
  }

  // The answer message of one command, sent on a channel of the window
  // `label` that closes with the answer.
  std::string invoke(const std::string& command, const std::string& args = "{}",
                     const std::string& label = "main") {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", port_));
    ws.set_option(
        beast::websocket::stream_base::decorator([this](beast::websocket::request_type& r) {
          r.set(beast::http::field::cookie, cookie_);
          r.set(beast::http::field::origin, "http://" + host_);
        }));
    ws.handshake(host_, "/ipc?label=" + label);
    ws.write(asio::buffer(R"({"kind":"invoke","id":1,"cmd":")" + command + R"(","args":)" + args +
                          "}"));
    for (;;) {
      beast::flat_buffer message;
      ws.read(message);
      const std::string text = beast::buffers_to_string(message.data());
      if (text.find(R"("kind":"answer")") != std::string::npos) return text;
    }
  }

  // Waits until the program no longer lists a main window: the channels
  // invoke() opened as "main" have ended on its side too.
  bool wait_main_channel_gone() {
    return wait_for(
        [&] {
          return invoke("plugin:window|get_all_windows", "{}", "replay")
                     .find(R"("value":["replay"])") != std::string::npos;
        },
        60s);
  }

 private:
  std::string port_;
  std::string host_;
  std::string cookie_;
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "appdata" / "DuskLanterns");
    fs::create_directories(root_.path() / "run");
    fs::create_directories(root_.path() / "home");
    env_ = {"APPDATA=" + (root_.path() / "appdata").string(),
            "HOME=" + (root_.path() / "home").string(),
            "XDG_RUNTIME_DIR=" + (root_.path() / "run").string(), "NO_COLOR=1",
            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            dl::testing::OwnProcessTable::instance().environment_entry()};
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const char* out : {"first.out", "second.out", "third.out"}) {
        std::fprintf(stderr, "== %s\n%s\n", out, slurp(root_.path() / out).c_str());
      }
    }
  }
  fs::path crash() const { return root_.path() / "appdata" / "DuskLanterns" / "logs" / "crash"; }

  // Starts the program and waits for its window's address.
  std::string start(std::unique_ptr<App>& app, const char* out, std::vector<std::string> args = {},
                    App::Window window = App::Window::None) {
    app = std::make_unique<App>(args, env_, root_.path() / out, window);
    std::string url;
    wait_for(
        [&] {
          const std::string text = slurp(root_.path() / out);
          const auto at = text.find("main window: ");
          if (at == std::string::npos) return false;
          url = text.substr(at + 13, text.find('\n', at) - at - 13);
          return true;
        },
        120s);
    return url;
  }

  dl::testing::TempDir root_{"dl-lifecycle"};
  std::vector<std::string> env_;
};

TEST_F(Lifecycle, ASecondStartHandsItsLinkToTheFirstAndEnds) {
  // The first start's own link waits for the interface.
  std::unique_ptr<App> first;
  const std::string url = start(first, "first.out", {"dusklanterns://share/first"});
  ASSERT_FALSE(url.empty());
  Page page(url);
  EXPECT_EQ(page.invoke("take_shared_link"),
            R"({"kind":"answer","id":1,"ok":true,"value":"dusklanterns://share/first"})");
  EXPECT_EQ(page.invoke("take_shared_link"), R"({"kind":"answer","id":1,"ok":true,"value":null})");

  App second({"dusklanterns://share/rec-42"}, env_, root_.path() / "second.out");
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string answer;
  ASSERT_TRUE(wait_for(
      [&] {
        answer = page.invoke("take_shared_link");
        return answer.find("rec-42") != std::string::npos;
      },
      30s))
      << answer;
  EXPECT_EQ(answer, R"({"kind":"answer","id":1,"ok":true,"value":"dusklanterns://share/rec-42"})");
  EXPECT_EQ(page.invoke("take_shared_link"), R"({"kind":"answer","id":1,"ok":true,"value":null})");
  // Only one of them ever served a window.
  EXPECT_EQ(slurp(root_.path() / "second.out").find("main window: "), std::string::npos);

  // An orderly end leaves no marker.
  ASSERT_TRUE(fs::exists(crash() / "session.running"));
  first->signal(SIGTERM);
  const int ended = first->wait();
  ASSERT_TRUE(WIFEXITED(ended));
  EXPECT_FALSE(fs::exists(crash() / "session.running"));
}

// A NUL in a path names another folder to the system ("/etc" here): such a
// value is refused wherever it comes from, and one left in the file does not
// keep the program from starting.
TEST_F(Lifecycle, APathWithANulIsRefusedAndOneInTheFileIsNotUsed) {
  const fs::path data = root_.path() / "appdata" / "DuskLanterns";
  std::ofstream(data / "config.toml") << "recordings_dir = \"/etc\\u0000/nonexistent\"\n";
  std::unique_ptr<App> first;
  const std::string url = start(first, "first.out");
  ASSERT_FALSE(url.empty()) << slurp(root_.path() / "first.out");
  Page page(url);
  EXPECT_EQ(page.invoke("check_folder", R"({"kind":"recordings","path":"/etc\u0000/nonexistent"})"),
            R"({"kind":"answer","id":1,"ok":true,"value":{"ok":false,"reason":"control_character"}})");
  EXPECT_EQ(page.invoke("check_folder", R"({"kind":"logs","path":"/etc\u0000/nonexistent"})"),
            R"({"kind":"answer","id":1,"ok":true,"value":{"ok":false,"reason":"control_character"}})");
  // The record as the page has it, with the NUL path put back in.
  const std::string got = page.invoke("get_settings");
  const std::regex folder(R"re("recordings_dir":"([^"]*)")re");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(got, match, folder)) << got;
  EXPECT_EQ(match[1].str().find("/etc"), std::string::npos) << got;
  const std::size_t at = got.find("\"value\":");
  ASSERT_NE(at, std::string::npos);
  std::string record = got.substr(at + 8, got.size() - at - 9);
  record = std::regex_replace(record, folder, R"("recordings_dir":"/etc\u0000/nonexistent")");
  const std::string saved = page.invoke("save_settings", R"({"settings":)" + record + "}");
  EXPECT_NE(saved.find(R"("ok":false)"), std::string::npos) << saved;
  EXPECT_NE(saved.find("control character"), std::string::npos) << saved;
  first->signal(SIGTERM);
  ASSERT_TRUE(WIFEXITED(first->wait()));
}

// A typed folder is answered for any path the page can send: a link to
// itself, paths longer than the system takes, and a lone surrogate (which
// JSON.stringify writes as an escape no text can hold) all get an answer
// that says the folder cannot be used.
TEST_F(Lifecycle, ATypedFolderOfAnyTextIsAnswered) {
  const fs::path loop = root_.path() / "loop";
  fs::create_symlink(loop, loop);
  std::unique_ptr<App> first;
  const std::string url = start(first, "first.out");
  ASSERT_FALSE(url.empty()) << slurp(root_.path() / "first.out");
  Page page(url);
  const std::string long_path = "/" + std::string(4096, 'a');
  std::string deep;
  while (deep.size() < 100'000) deep += "/" + std::string(200, 'd');
  const std::string refused = R"({"kind":"answer","id":1,"ok":true,"value":{"ok":false,"reason":")";
  struct Case {
    const char* what;
    std::string args;
    std::string answer;
  };
  const Case cases[] = {
      {"a link to itself", R"({"kind":"recordings","path":")" + loop.string() + R"("})",
       refused + R"(missing"}})"},
      {"a link to itself, below", R"({"kind":"recordings","path":")" + (loop / "Videos").string() +
                                      R"("})",
       refused + R"(missing"}})"},
      {"a logs folder that is a link to itself", R"({"kind":"logs","path":")" + loop.string() + R"("})",
       refused + R"(missing"}})"},
      {"4,097 characters", R"({"kind":"recordings","path":")" + long_path + R"("})",
       refused + R"(too_long"}})"},
      {"100,000 characters", R"({"kind":"recordings","path":")" + deep + R"("})",
       refused + R"(too_long"}})"},
      {"100,000 characters of logs", R"({"kind":"logs","path":")" + deep + R"("})",
       refused + R"(too_long"}})"},
      {"a lone surrogate", R"({"kind":"recordings","path":"/tmp/a\ud800b"})",
       R"x({"kind":"answer","id":1,"ok":false,"error":"unreadable invoke: a string holds a lone surrogate, which no text can carry (unexpected end of hex escape at line 1 column )x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = page.invoke("check_folder", c.args);
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer.substr(0, 300);
  }
  first->signal(SIGTERM);
  ASSERT_TRUE(WIFEXITED(first->wait()));
}

// A settings file that is a FIFO, or one far past any settings file's size,
// neither keeps the program from starting nor is read: it starts from the
// defaults, says why in its log, and leaves the file as it was.
TEST_F(Lifecycle, ASettingsFileThatIsNoPlainFileIsNotReadAndTheProgramStarts) {
  const fs::path data = root_.path() / "appdata" / "DuskLanterns";
  const fs::path config = data / "config.toml";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
    fs::file_type left;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, "it is not a regular file",
       fs::file_type::fifo},
      {"a file past 8 MiB",
       [&] {
         std::ofstream(config) << "language = \"de\"\n# " << std::string((8u << 20) + 1, 'x')
                               << "\n";
       },
       "it is larger than 8 MiB", fs::file_type::regular},
  };
  const char* outs[] = {"first.out", "second.out"};
  for (std::size_t at = 0; at < std::size(cases); ++at) {
    const Case& c = cases[at];
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    fs::create_directories(data);
    c.make();
    std::unique_ptr<App> app;
    const std::string url = start(app, outs[at]);
    ASSERT_FALSE(url.empty()) << "no window address";
    Page page(url);
    EXPECT_NE(page.invoke("get_settings").find(R"("language":"")"), std::string::npos);
    app->signal(SIGTERM);
    ASSERT_TRUE(WIFEXITED(app->wait()));
    // Read once the program has ended: its log is written out by then.
    std::string log;
    for (const auto& entry : fs::directory_iterator(data / "logs")) {
      if (entry.path().filename().string().starts_with("app.log")) log += slurp(entry.path());
    }
    EXPECT_NE(log.find(std::string("config.toml could not be parsed (") + c.reason + ")"),
              std::string::npos)
        << log.substr(0, 2000);
    EXPECT_EQ(fs::symlink_status(config).type(), c.left);
  }
}

// The page may load what lies in the recordings folder from the moment it is
// saved, even a folder the save has just made; of a folder it left only the
// own files of the recordings still there are served; the root is never saved.
TEST_F(Lifecycle, TheFileAccessFollowsTheSavedRecordingsFolder) {
  const fs::path data = root_.path() / "appdata" / "DuskLanterns";
  const fs::path first_folder = root_.path() / "videos-a";
  const fs::path second_folder = root_.path() / "videos-b" / "new";
  fs::create_directories(first_folder);
  std::ofstream(first_folder / "recording_a.mp4") << "a";
  std::ofstream(data / "config.toml") << "recordings_dir = \"" << first_folder.string() << "\"\n";
  std::unique_ptr<App> first;
  const std::string url = start(first, "first.out");
  ASSERT_FALSE(url.empty());
  Page page(url);
  const std::string old_file = "/asset" + (first_folder / "recording_a.mp4").string();
  ASSERT_EQ(page.get(old_file), 200);
  // A recording of the library that stays in the first folder.
  for (const char* name : {"pull.mp4", "pull.mp4.clog.gz", "notes.txt"}) {
    std::ofstream(first_folder / name) << "x";
  }
  const std::string insert =
      "sqlite3 '" + (data / "library.db").string() +
      "' \"INSERT INTO recordings (id, title, started_at, file_path) VALUES ('kept', 't', 1, '" +
      (first_folder / "pull.mp4").string() + "')\"";
  ASSERT_EQ(std::system(insert.c_str()), 0) << insert;

  const std::string got = page.invoke("get_settings");
  const std::size_t at = got.find("\"value\":");
  ASSERT_NE(at, std::string::npos);
  const std::string record = got.substr(at + 8, got.size() - at - 9);
  const std::regex folder(R"re("recordings_dir":"[^"]*")re");
  const auto save = [&](const std::string& path) {
    return page.invoke("save_settings",
                       R"({"settings":)" +
                           std::regex_replace(record, folder, "\"recordings_dir\":\"" + path + "\"") +
                           "}");
  };
  const std::string saved = save(second_folder.string());
  ASSERT_NE(saved.find(R"("ok":true)"), std::string::npos) << saved;
  std::ofstream(second_folder / "recording_b.mp4") << "b";
  EXPECT_EQ(page.get("/asset" + (second_folder / "recording_b.mp4").string()), 200);
  EXPECT_EQ(page.get(old_file), 403);
  // The recording left behind keeps its own files, and only those.
  EXPECT_EQ(page.get("/asset" + (first_folder / "pull.mp4").string()), 200);
  EXPECT_EQ(page.get("/asset" + (first_folder / "pull.mp4.clog.gz").string()), 200);
  EXPECT_EQ(page.get("/asset" + (first_folder / "notes.txt").string()), 403);

  const std::string root_saved = save("/");
  EXPECT_NE(root_saved.find(R"("ok":false)"), std::string::npos) << root_saved;
  EXPECT_EQ(page.get("/asset/etc/passwd"), 403);
  EXPECT_EQ(page.get("/asset" + (second_folder / "recording_b.mp4").string()), 200);
  first->signal(SIGTERM);
  ASSERT_TRUE(WIFEXITED(first->wait()));
}

TEST_F(Lifecycle, AFatalSignalIsCapturedAndTheNextStartReportsIt) {
  std::unique_ptr<App> first;
  ASSERT_FALSE(start(first, "first.out").empty());
  const pid_t crashed_pid = first->pid();
  first->signal(SIGSEGV);
  const int status = first->wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  // The crash line, the crash text it names, and the marker left behind.
  const std::string crashes = slurp(crash() / "crashes.txt");
  const std::regex line(
      R"(^(\S+) v0\.1\.25 code=0x0000000B addr=0x[0-9A-F]+ module=\S+ thread=\S+ dump=(\S+/dusklanterns-\d{8}-\d{6}\.dmp)\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(crashes, match, line)) << crashes;
  const std::string dump = slurp(match[2].str());
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("backtrace:\n"), std::string::npos) << dump;
  const std::string marker = slurp(crash() / "session.running");
  EXPECT_TRUE(marker.starts_with(std::to_string(crashed_pid) + "\n")) << marker;

  std::unique_ptr<App> next;
  ASSERT_FALSE(start(next, "third.out").empty());
  std::string report;
  for (const auto& entry : fs::directory_iterator(crash())) {
    if (entry.path().filename().string().starts_with("last-session-")) report = slurp(entry.path());
  }
  EXPECT_TRUE(report.starts_with("Letzte Sitzung (pid " + std::to_string(crashed_pid) +
                                 ", v0.1.25, gestartet "))
      << report;
  EXPECT_NE(report.find("endete nicht sauber.\nCrash-Filter: " + crashes), std::string::npos)
      << report;
  EXPECT_NE(report.find("Minidump: " + match[2].str() + "\n"), std::string::npos) << report;
  EXPECT_NE(slurp(root_.path() / "third.out").find("CRASH in der letzten Sitzung"),
            std::string::npos);
  EXPECT_TRUE(slurp(crash() / "session.running").starts_with(std::to_string(next->pid()) + "\n"));
}

// The tray as the desktop sees it: a watcher on the session bus takes the
// item's registration, reads its menu and clicks "Beenden"; with nothing
// recorded the program ends at once with 0 and leaves no marker.
TEST_F(Lifecycle, TheTrayMenusQuitEndsTheProgramInOrder) {
  dl::testing::PrivateBus session_bus;
  if (session_bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  dl::testing::TestWatcher watcher(session_bus.address());
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_bus.address());
  std::unique_ptr<App> app;
  ASSERT_FALSE(start(app, "first.out").empty());
  ASSERT_TRUE(watcher.registered.wait_count(1));
  const std::string service = watcher.registered.snapshot()[0];
  EXPECT_EQ(service, "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1");
  ASSERT_TRUE(fs::exists(crash() / "session.running"));

  GDBusConnection* client = dl::testing::client_connection(session_bus.address());
  ASSERT_NE(client, nullptr);
  GVariant* layout =
      dl::testing::call(client, service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<int, std::string>> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = "";
    g_variant_lookup(props, "label", "&s", &label);
    items.emplace_back(id, label);
  }
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, "DuskLanterns anzeigen");
  EXPECT_EQ(items[1].second, "Beenden");
  // "show" with no window open changes nothing; the program runs on.
  for (const auto& [id, label] : items) {
    GVariant* done =
        dl::testing::call(client, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (done) g_variant_unref(done);
  }
  const int status = app->wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(crash() / "session.running"));
  g_object_unref(client);
}

// The ids of the processes whose parent is `parent` and whose name is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = slurp(entry.path() / "status");
    const auto line = [&](const std::string& key) {
      const auto at = status.find("\n" + key + ":\t");
      return at == std::string::npos
                 ? std::string()
                 : status.substr(at + key.size() + 3,
                                 status.find('\n', at + 1) - at - key.size() - 3);
    };
    if (status.starts_with("Name:\t" + name + "\n") && line("PPid") == std::to_string(parent)) {
      out.push_back(static_cast<pid_t>(std::stol(id)));
    }
  }
  return out;
}

// Started with "--minimized" and `start_minimized` and `hide_to_tray` on, the
// program starts no browser and maps no window (under a private X server)
// until the tray's "show" item; then the main window's browser maps one.
TEST_F(Lifecycle, AMinimisedStartShowsNoWindowUntilTheTraysShow) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  dl::testing::XvfbServer x(1280, 800);
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  dl::testing::PrivateBus session_bus;
  if (session_bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  dl::testing::TestWatcher watcher(session_bus.address());
  {
    std::ofstream config(root_.path() / "appdata" / "DuskLanterns" / "config.toml");
    config << "start_minimized = true\nhide_to_tray = true\n";
  }
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_bus.address());
  env_.push_back("DISPLAY=" + x.display());
  std::unique_ptr<App> app;
  const std::string url = start(app, "first.out", {"--minimized"}, App::Window::Browser);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(watcher.registered.wait_count(1));
  const std::string service = watcher.registered.snapshot()[0];
  // An inline command, answered on the main thread: the start is over, and the
  // shell would have started the browser before its loop ran.
  Page page(url);
  ASSERT_NE(page.invoke("cloud_server_now").find(R"("ok":true)"), std::string::npos);
  EXPECT_TRUE(children_named(app->pid(), "chromium").empty());
  EXPECT_TRUE(dl::platform::capture::list_top_level_windows(x.display()).empty());
  // Until the program has seen the test's main channel end, it counts as the
  // main window, which "show" would only ask to raise itself.
  ASSERT_TRUE(page.wait_main_channel_gone());

  GDBusConnection* client = dl::testing::client_connection(session_bus.address());
  ASSERT_NE(client, nullptr);
  const int show = tray_item(client, service, "DuskLanterns anzeigen");
  ASSERT_GE(show, 0);
  GVariant* clicked =
      dl::testing::call(client, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", show, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(clicked, nullptr);
  g_variant_unref(clicked);
  std::vector<pid_t> browsers;
  ASSERT_TRUE(wait_for(
      [&] {
        browsers = children_named(app->pid(), "chromium");
        return !browsers.empty();
      },
      60s));
  EXPECT_TRUE(dl::platform::capture::wait_for_window_of(x.display(), browsers[0], 120s))
      << "the browser maps no window";

  app->signal(SIGTERM);
  const int ended = app->wait();
  ASSERT_TRUE(WIFEXITED(ended)) << ended;
  g_object_unref(client);
}

// Kept hidden behind the icon, the window comes back when the desktop's tray
// goes away (its watcher leaves the bus): it is never left unreachable.
TEST_F(Lifecycle, AWindowHiddenBehindTheIconReturnsWhenTheTrayGoes) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  dl::testing::XvfbServer x(1280, 800);
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  dl::testing::PrivateBus session_bus;
  if (session_bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  auto watcher = std::make_unique<dl::testing::TestWatcher>(session_bus.address());
  {
    std::ofstream config(root_.path() / "appdata" / "DuskLanterns" / "config.toml");
    config << "start_minimized = true\nhide_to_tray = true\n";
  }
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_bus.address());
  env_.push_back("DISPLAY=" + x.display());
  std::unique_ptr<App> app;
  const std::string url = start(app, "first.out", {"--minimized"}, App::Window::Browser);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(watcher->registered.wait_count(1));
  Page page(url);
  ASSERT_NE(page.invoke("tray_shown").find("true"), std::string::npos);
  EXPECT_TRUE(children_named(app->pid(), "chromium").empty());
  // The test's main channel would count as the main window still open.
  ASSERT_TRUE(page.wait_main_channel_gone());

  watcher.reset();
  std::vector<pid_t> browsers;
  ASSERT_TRUE(wait_for(
      [&] {
        browsers = children_named(app->pid(), "chromium");
        return !browsers.empty();
      },
      60s));
  EXPECT_TRUE(dl::platform::capture::wait_for_window_of(x.display(), browsers[0], 120s))
      << "the browser maps no window";
  EXPECT_NE(page.invoke("tray_shown").find("false"), std::string::npos);
  app->signal(SIGTERM);
  const int ended = app->wait();
  ASSERT_TRUE(WIFEXITED(ended)) << ended;
}

// The same start on a desktop without a tray (no watcher on the bus): the
// window could not be reached, so it opens minimised, and the log says why.
TEST_F(Lifecycle, AMinimisedStartWithoutATrayShowsTheWindowMinimised) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  dl::testing::XvfbServer x(1280, 800);
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  dl::testing::PrivateBus session_bus;
  if (session_bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  {
    std::ofstream config(root_.path() / "appdata" / "DuskLanterns" / "config.toml");
    config << "start_minimized = true\nhide_to_tray = true\n";
  }
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_bus.address());
  env_.push_back("DISPLAY=" + x.display());
  std::unique_ptr<App> app;
  ASSERT_FALSE(start(app, "first.out", {"--minimized"}, App::Window::Browser).empty());
  std::vector<pid_t> browsers;
  ASSERT_TRUE(wait_for(
      [&] {
        browsers = children_named(app->pid(), "chromium");
        return !browsers.empty();
      },
      60s));
  EXPECT_TRUE(dl::platform::capture::wait_for_window_of(x.display(), browsers[0], 120s))
      << "the browser maps no window";
  EXPECT_NE(slurp(root_.path() / "first.out")
                .find("no tray icon on this desktop: closing the main window quits DuskLanterns"),
            std::string::npos);
  app->signal(SIGTERM);
  const int ended = app->wait();
  ASSERT_TRUE(WIFEXITED(ended)) << ended;
}

}  // namespace
