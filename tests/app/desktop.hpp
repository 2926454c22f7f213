// The real program as the tests of this folder run it: a child process with
// an environment of its own and its output in a file; the tray as a desktop's
// watcher sees it; waits for what can be observed; the combat log's time.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_peers.hpp"

namespace dl::testing::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Checks `ready` every 100 ms until it holds or `limit` passed.
inline bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

// The local time of now as a combat log writes it: "M/D HH:MM:SS.mmm".
inline std::string log_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
  return text;
}

// The program with `args` and exactly the environment `env`; its standard
// output and error appended to `out`. Killed (SIGKILL) and reaped with its
// object when still running.
class App {
 public:
  enum class Window { None, Browser };
  App(const std::vector<std::string>& args, const std::vector<std::string>& env,
      const fs::path& out, Window window = Window::None) {
    std::vector<std::string> argv{DL_APP_BINARY};
    if (window == Window::None) argv.emplace_back("--no-window");
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> e;
    for (auto& s : env_copy) e.push_back(s.data());
    e.push_back(nullptr);
    if (posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~App() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // Whether it still runs (it has not ended; it is not waited for here).
  bool running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return false;
    }
    return info.si_pid == 0;
  }
  // The wait status once it ended, else -1 (after 5 minutes: a hang; an
  // exit that finalises a recording on a loaded machine takes its time).
  int wait() {
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 5min;
    while (pid_ > 0) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// The dbusmenu id of the tray item labelled `label` of the item `service`,
// or -1.
inline int tray_item(GDBusConnection* client, const std::string& service,
                     const std::string& label) {
  GVariant* layout = call(client, service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (layout == nullptr) return -1;
  int found = -1;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* text = "";
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  }
  g_variant_unref(layout);
  return found;
}

// Clicks the tray item labelled `label`, as the desktop does; false when
// there is none or the click was not taken.
inline bool click_tray_item(GDBusConnection* client, const std::string& service,
                            const std::string& label) {
  const int id = tray_item(client, service, label);
  if (id < 0) return false;
  GVariant* clicked = call(client, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (clicked == nullptr) return false;
  g_variant_unref(clicked);
  return true;
}

}  // namespace dl::testing::app
