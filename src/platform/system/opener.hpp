// The desktop's opener: hands a web address, a file or a folder to the
// program the user's desktop names for it (xdg-open starts the browser or the
// file manager). It stands in for the shell-execute call of other systems.
#pragma once

#include <chrono>
#include <string>

#include "base/result.hpp"

namespace dl::platform::system {

// How long open_with_desktop waits for the opener's own answer.
inline constexpr std::chrono::milliseconds kOpenerSettle{1500};

// Starts the opener on `target` and waits up to `settle` for it to end. Ok
// when it ended successfully, or when it still runs then (an opener may stay
// until the program it started ends; the child is reaped later). Err with a
// short English reason when the opener is not installed, cannot be started or
// ends with a failure (no browser or file manager for the target).
// Blocking; any thread.
Result<void, std::string> open_with_desktop(const std::string& target,
                                            std::chrono::milliseconds settle = kOpenerSettle);

// Replaces the opener program (a name looked up on PATH, or a path); empty:
// "xdg-open" again. For tests. Any thread.
void set_opener_program(std::string program);

}  // namespace dl::platform::system
