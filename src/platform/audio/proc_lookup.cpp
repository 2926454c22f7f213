/*
 * Answers questions about processes by reading the process table directory: program path, whether
 * a process still runs, and who started whom. Each call reads afresh and keeps nothing, so a
 * process may end between two calls; unreadable entries turn into none, false or a missing pair
 * rather than an error.
 */
#include "platform/audio/proc_lookup.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "base/process_table.hpp"
#include "platform/audio/audio.hpp"

namespace dl::platform::audio {
namespace {

std::string proc_path(std::uint32_t pid, const char* leaf) {
  return (process_table_root() / std::to_string(pid) / leaf).string();
}

bool ends_with_exe(std::string_view text) {
  return text.size() >= 4 && ascii_iequals(text.substr(text.size() - 4), ".exe");
}

// The state letter and the parent pid from /proc/PID/stat (the command name
// in parentheses may hold blanks and parentheses itself).
bool read_stat(std::uint32_t pid, char& state, std::uint32_t& parent) {
  auto text = read_whole_file(proc_path(pid, "stat"));
  if (!text) return false;
  // Searching for the last parenthesis steps over any inside the name: "42 (a) b) S 7" leaves " S
  // 7", so state S and parent 7.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return false;
  std::istringstream rest(text->substr(close + 1));
  unsigned long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<std::uint32_t>(ppid);
  return true;
}

}  // namespace

std::optional<std::string> read_process_image_path(std::uint32_t pid) {
  char target[4096];
  // readlink() adds no terminating zero, so the path is built from the returned length.
  ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  std::string path(target, static_cast<std::size_t>(n));
  // Linux appends this suffix when the program file was removed or replaced while running.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  std::string_view name = path;
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name.rfind("wine", 0) == 0) {
    if (auto cmdline = read_whole_file(proc_path(pid, "cmdline"))) {
      // Arguments are separated by zero bytes, so building from c_str() keeps just the first one.
      std::string first(cmdline->c_str());
      if (ends_with_exe(first)) return first;
    }
  }
  return path;
}

bool read_process_running(std::uint32_t pid) {
  char state = 0;
  std::uint32_t parent = 0;
  if (!read_stat(pid, state, parent)) return false;
  return state != 'Z' && state != 'X' && state != 'x';
}

// An unreadable directory gives an empty list, and a process that ends before its stat is read is
// left out.
std::vector<std::pair<std::uint32_t, std::uint32_t>> read_process_parents() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  DIR* dir = ::opendir(process_table_root().c_str());
  if (dir == nullptr) return pairs;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name == '\0' || !std::all_of(name, name + std::strlen(name), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      continue;
    }
    auto pid = static_cast<std::uint32_t>(std::strtoul(name, nullptr, 10));
    char state = 0;
    std::uint32_t parent = 0;
    if (read_stat(pid, state, parent)) pairs.emplace_back(pid, parent);
  }
  ::closedir(dir);
  // Directory order is not defined; in_tree() of the process capture relies on ascending pids for
  // its binary search.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::uint32_t read_own_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace dl::platform::audio
