#include "support/private_bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace dl::testing {

PrivateBus::PrivateBus() : dir_("dl-bus") {
  if (dir_.path().empty()) return;
  const std::filesystem::path config = dir_.path() / "bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:tmpdir="
        << dir_.path().string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
           "</busconfig>\n";
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                               "--print-address=1"},
      ChildOptions{.stdout_fd = pipe_fds[1]});
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (daemon_->started() && std::chrono::steady_clock::now() < deadline) {
    pollfd probe{pipe_fds[0], POLLIN, 0};
    if (::poll(&probe, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  ::close(pipe_fds[0]);
  address_ = line;
}

PrivateBus::~PrivateBus() = default;

}  // namespace dl::testing
