#include "support/secret_service.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace dl::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);

// The first line the daemon prints on `fd`, waiting up to the start limit.
std::string read_line(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd probe{fd, POLLIN, 0};
    if (poll(&probe, 1, 100) <= 0) continue;
    char c = 0;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  return line;
}

bool keyring_answers(const std::string& address) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const int code =
      run_command({"dbus-send", "--bus=" + address, "--dest=org.freedesktop.DBus", "--print-reply",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                   "string:org.freedesktop.secrets"},
                  {.stdout_fd = pipe_fds[1]});
  std::string reply;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) reply.append(buffer, n);
  close(pipe_fds[0]);
  return code == 0 && reply.find("boolean true") != std::string::npos;
}

}  // namespace

PrivateSecretService::PrivateSecretService() : dir_("dl-secrets") {
  if (dir_.path().empty()) return;
  const std::filesystem::path config = dir_.path() / "session.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:tmpdir="
        << dir_.path().string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  bus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                               "--print-address=1"},
      ChildOptions{.stdout_fd = pipe_fds[1]});
  std::string address = bus_->started() ? read_line(pipe_fds[0]) : std::string();
  close(pipe_fds[0]);
  if (address.empty()) return;

  std::filesystem::create_directories(dir_.path() / "data");
  std::filesystem::create_directories(dir_.path() / "run");
  keyring_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                               "--components=secrets"},
      ChildOptions{.env = {{"DBUS_SESSION_BUS_ADDRESS", address},
                           {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                           {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                           {"HOME", dir_.path().string()}},
                   .stdin_text = std::string("test-keyring-password")});
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!keyring_answers(address)) {
    if (std::chrono::steady_clock::now() >= deadline || keyring_->exited()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_address_ = previous;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  address_ = std::move(address);
}

PrivateSecretService::~PrivateSecretService() {
  keyring_.reset();
  bus_.reset();
  if (address_.empty()) return;
  if (previous_address_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

std::string PrivateSecretService::keyring_dir() const {
  return (dir_.path() / "data" / "keyrings").string();
}

}  // namespace dl::testing
