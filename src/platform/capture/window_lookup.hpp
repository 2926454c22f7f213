// Finding the game's window on the X display: the top-level window that the
// game process owns (its _NET_WM_PID), else one whose title names the game.
// Under Wine each game window carries the Unix pid of the game process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dl::platform::capture {

// The title the fallback pass looks for (a case-sensitive substring).
inline constexpr const char* kGameWindowTitle = "World of Warcraft";

// One capturable top-level window: mapped and viewable, not override-redirect,
// at least 1x1, in stacking order from the bottom.
struct TopLevelWindow {
  std::uint64_t id = 0;
  std::optional<pid_t> pid;  // _NET_WM_PID when set
  std::string title;         // _NET_WM_NAME, else WM_NAME; empty when none
};

// The window of the game process `pid` among `windows`: the first whose pid is
// `pid` and whose title is not empty, else the first whose title contains
// kGameWindowTitle, else none.
std::optional<std::uint64_t> pick_game_window(const std::vector<TopLevelWindow>& windows,
                                              pid_t pid);

// The capturable top-level windows of `display` (empty: $DISPLAY); empty when
// the display cannot be opened. Blocking (a few X round trips per window).
std::vector<TopLevelWindow> list_top_level_windows(const std::string& display);

// The first top-level window of `display` (empty: $DISPLAY) owned by process
// `pid`, waited for up to `limit`; none when it does not show in time.
std::optional<std::uint64_t> wait_for_window_of(const std::string& display, pid_t pid,
                                                std::chrono::milliseconds limit);

// Asks the window manager of `display` to minimise the top-level window `id`
// (the ICCCM change to the iconic state, sent to the root window). False when
// the display cannot be opened or the request not sent; whether the window
// manager follows is its own choice.
bool iconify_window(const std::string& display, std::uint64_t id);

// pick_game_window over the windows of `display`; none without a game process.
std::optional<std::uint64_t> find_game_window(const std::string& display,
                                              std::optional<pid_t> game_pid);

}  // namespace dl::platform::capture
