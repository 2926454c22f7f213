// The display of a test's X server as a user's hands and a task bar reach
// it: the main windows, the active window, the window manager's close, the
// close button of a window's frame, and X client programs (xdotool) run
// against it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/window_lookup.hpp"

namespace dl::testing::app {

class Screen {
 public:
  // Connects to `display` (":N").
  explicit Screen(std::string display);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool open() const;

  // A window manager runs (it named itself on the root window).
  bool managed();
  // The top-level windows titled `title` (the main window is "DuskLanterns"
  // once its page has loaded).
  std::vector<platform::capture::TopLevelWindow> windows_titled(const std::string& title) const;
  // The window the window manager has made active; 0 when none.
  std::uint64_t active();
  // Asks the window manager to close `window`, as a task bar does
  // (_NET_CLOSE_WINDOW).
  void close_by_window_manager(std::uint64_t window);
  // Where the close button of the window's frame is: at the right end of the
  // title bar, about as wide as the bar is high; none without a frame.
  std::optional<std::pair<int, int>> close_button(std::uint64_t window);
  // Runs an X client program against this display; its exit code.
  int run(const std::vector<std::string>& argv);

 private:
  struct Connection;
  std::string display_;
  std::unique_ptr<Connection> x_;
};

}  // namespace dl::testing::app
