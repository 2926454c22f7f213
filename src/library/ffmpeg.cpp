#include "library/ffmpeg.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>

#include "base/paths.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace dl::library {
namespace {

namespace fs = std::filesystem;

Result<fs::path, BackendError> find_tool(const char* name) {
  std::error_code ec;
  if (const auto self = own_executable(); self && self->has_parent_path()) {
    const fs::path beside = self->parent_path() / name;
    if (fs::exists(beside, ec)) return beside;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      if (dir.empty() || dir.front() != '/') continue;  // only absolute folders
      const fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return Err(BackendError::backend(fmt::format(
      "the bundled {} is missing next to the application — reinstall DuskLanterns", name)));
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

}  // namespace

Result<fs::path, BackendError> find_ffmpeg() { return find_tool("ffmpeg"); }
Result<fs::path, BackendError> find_ffprobe() { return find_tool("ffprobe"); }

Result<ProcessResult, std::error_code> run_process(const fs::path& exe,
                                                   const std::vector<std::string>& args) {
  std::error_code exists_ec;
  if (!fs::exists(exe, exists_ec)) {
    return Err(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  Pipe out, err;
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) {
    return Err(std::error_code(errno, std::system_category()));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(exe.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err(std::error_code(rc, std::system_category()));
  out.close_end(1);
  err.close_end(1);

  ProcessResult result;
  pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(std::error_code(errno, std::system_category()));
  }
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.exit_code = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

std::string ffmpeg_file_arg(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return "file:" + absolute.lexically_normal().string();
}

std::string stderr_digest(std::string_view err, std::size_t count, DigestOrder order) {
  const std::string text = utf8_lossy(err);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::vector<std::string_view> tail(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                     lines.end());
  if (order == DigestOrder::NewestFirst) std::reverse(tail.begin(), tail.end());
  std::string out;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i) out += " | ";
    out += tail[i];
  }
  return out;
}

std::string ffmpeg_seconds(double seconds) { return fmt::format("{:.3f}", seconds); }

}  // namespace dl::library
