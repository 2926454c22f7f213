/*
 * Walks the numeric folders of a process table and tests each one by its cmdline, then its exe
 * link, then its comm, stopping at the first that names the game. A failed read counts as a
 * missing clue, not an error, so the search moves on to the next clue or process. Nothing is kept
 * between searches. The polling loop is separate from the search: it runs whatever query it is
 * given on the blocking pool and passes on only whether a path came back.
 */
#include "base/file_read.hpp"
#include "orchestrator/process_probe.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/ascii.hpp"
#include "runtime/sleep.hpp"

namespace dl::orchestrator {

namespace {

constexpr std::array<std::string_view, 5> kGameExecutables = {"wow.exe", "wowt.exe", "wowb.exe",
                                                              "wowclassic.exe", "wowclassict.exe"};

// The last element of a Unix or Windows path.
std::string_view base_name(std::string_view path) {
  // Both separators count because Wine command lines can hold Windows paths: "C:\Games\wow.exe"
  // gives "wow.exe". A path ending in a separator gives an empty name, which matches no game.
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  return read_whole_file(path);
}

bool is_pid(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The image path of `dir`'s process when it is the game; none otherwise.
std::optional<std::string> game_image_path(const std::filesystem::path& dir) {
  std::optional<std::string> first_arg;
  if (auto cmdline = read_small_file(dir / "cmdline")) {
    // Arguments in cmdline are separated by NUL bytes, so the text before the first one is the
    // program as it was started.
    std::string arg = cmdline->substr(0, cmdline->find('\0'));
    if (!arg.empty()) first_arg = std::move(arg);
  }
  if (first_arg && is_game_executable_name(base_name(*first_arg))) {
    // Started by a relative path: it is relative to the process's own folder.
    const std::string& arg = *first_arg;
    // The size test comes first so that indexes 1 and 2 exist; "C:\wow.exe" passes, while
    // "C:wow.exe" counts as relative.
    const bool windows_absolute =
        arg.size() >= 3 && arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
    if (arg.front() != '/' && arg.front() != '\\' && !windows_absolute) {
      std::error_code cwd_error;
      const auto cwd = std::filesystem::read_symlink(dir / "cwd", cwd_error);
      // With cwd "/games/bin" and argument "../wow.exe" this gives "/games/wow.exe". If cwd cannot
      // be read, the argument is returned as it stands.
      if (!cwd_error && cwd.is_absolute()) return (cwd / arg).lexically_normal().string();
    }
    return first_arg;
  }

  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir / "exe", ec);
  std::optional<std::string> exe_path;
  // Kept even when its name does not match, since a match on comm below still needs a path to
  // return.
  if (!ec && !exe.empty()) exe_path = exe.string();
  if (exe_path && is_game_executable_name(base_name(*exe_path))) return exe_path;

  // Linux cuts comm to 15 characters; the longest game name, "wowclassict.exe", is exactly 15 and
  // still fits.
  if (auto comm = read_small_file(dir / "comm")) {
    std::string_view name = *comm;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.remove_suffix(1);
    if (is_game_executable_name(name)) {
      if (exe_path) return exe_path;
      return first_arg;  // none: the path cannot be read, so not running
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_game_executable_name(std::string_view name) {
  // The names are lower case.
  for (std::string_view game : kGameExecutables) {
    if (ascii_iequals(name, game)) return true;
  }
  return false;
}

std::optional<GameProcess> find_game_process(const std::filesystem::path& proc_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (!is_pid(name)) continue;
    auto path = game_image_path(it->path());
    if (!path) continue;
    GameProcess game;
    game.pid = std::stoi(name);
    game.image_path = std::move(*path);
    if (auto environ_text = read_small_file(it->path() / "environ")) {
      std::string_view rest = *environ_text;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        // The prefix "WINEPREFIX=" is 11 characters long, so an empty value leaves wine_prefix
        // unset.
        if (entry.starts_with("WINEPREFIX=") && entry.size() > 11) {
          game.wine_prefix = std::string(entry.substr(11));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
    return game;
  }
  return std::nullopt;
}

std::optional<std::string> query_process_image_path(const std::filesystem::path& proc_root) {
  if (auto game = find_game_process(proc_root)) return std::move(game->image_path);
  return std::nullopt;
}

runtime::Task<void> poll_game_process(runtime::Runtime& runtime, runtime::Clock& clock,
                                      GameProcessQuery query, SetArmed set_armed,
                                      const std::atomic<bool>& system_suspended) {
  constexpr auto kPeriod = std::chrono::seconds(5);
  runtime::SteadyTime next = clock.now();
  for (;;) {
    co_await runtime::sleep_until(clock, next);
    // Advanced from the previous deadline, not from the current time, so slow queries do not shift
    // the schedule. It precedes the suspend check so that a skipped tick still waits for the next
    // deadline.
    next += kPeriod;
    if (system_suspended.load(std::memory_order_acquire)) continue;
    auto job = [query] { return query(); };
    auto found = co_await runtime.spawn_blocking(std::move(job));
    // An empty outer result, where the job gave no answer, counts as not running.
    bool running = found && found->has_value();
    co_await set_armed(running);
  }
}

}  // namespace dl::orchestrator
