// A private Xvfb server for a test, on a display number the server picks
// itself, so that tests running side by side never share or steal a display.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dl::testing {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of width x height x 24 and `extra_args` (say
  // {"-extension", "Composite"} for a server without it) and waits (up to
  // 60 s) until it accepts connections. display() stays empty when Xvfb is
  // not installed or did not come up.
  explicit XvfbServer(int width = 1280, int height = 720,
                      const std::vector<std::string>& extra_args = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", or empty.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace dl::testing
