#include "platform/instance/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log/log.hpp"
#include "log/throttle.hpp"

namespace dl::platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::instance";
constexpr std::size_t kMaxMessage = 64 * 1024;

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool fill_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly `size` bytes, waiting at most `timeout_ms` for each part.
bool read_exact(int fd, char* out, std::size_t size, int timeout_ms) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Result<InstanceMessage, std::string> read_message(int fd) {
  unsigned char head[4];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 4, 5000)) {
    return Err(std::string("no message"));
  }
  const std::size_t size = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                           (std::size_t{head[2]} << 8) | std::size_t{head[3]};
  if (size > kMaxMessage) return Err(std::string("message too long"));
  std::string body(size, '\0');
  if (!read_exact(fd, body.data(), size, 5000)) return Err(std::string("truncated message"));
  return decode_instance_message(body);
}

// Connects and hands over `mine`; Delivered once the instance has answered.
// NoInstance only when nobody listens; Unreachable when that is not known.
enum class Handover { Delivered, NoInstance, Unreachable, Failed };
Handover hand_over(const fs::path& path, const InstanceMessage& mine, std::string& error) {
  sockaddr_un address{};
  if (!fill_address(path, address)) {
    error = "socket path too long";
    return Handover::Unreachable;
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = os_error("socket");
    return Handover::Unreachable;
  }
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED || errno == ENOENT) return Handover::NoInstance;
    error = os_error(("connect to " + path.string()).c_str());
    return Handover::Unreachable;
  }
  const std::string message = encode_instance_message(mine);
  if (message.size() - 4 > kMaxMessage) {
    error = "the working folder and arguments take " + std::to_string(message.size() - 4) +
            " bytes, more than the 64 KiB a message may hold";
    return Handover::Failed;
  }
  if (!write_all(fd.get(), message)) {
    error = os_error("send");
    return Handover::Failed;
  }
  char receipt = 0;
  if (!read_exact(fd.get(), &receipt, 1, 10000) || receipt != '1') {
    error = "the running instance did not answer";
    return Handover::Failed;
  }
  return Handover::Delivered;
}

class SocketListener final : public InstanceListener {
 public:
  SocketListener(Fd socket, fs::path path, std::function<void(InstanceMessage)> on_message)
      : socket_(std::move(socket)), path_(std::move(path)), on_message_(std::move(on_message)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      wake_read_ = Fd(pipe_fds[0]);
      wake_write_ = Fd(pipe_fds[1]);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SocketListener() override {
    stop_ = true;
    if (wake_write_.get() >= 0) (void)!::write(wake_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, wake_read_.get() >= 0 ? 2 : 1, -1);
      if (stop_) return;
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      Fd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0) continue;
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
          credentials.uid != ::getuid()) {
        if (auto held = refusals_.admit()) {
          DL_WARN(kTarget, "refused an instance connection of user {} (pid {}){}",
                  credentials.uid, credentials.pid, log::held_back_text(*held));
        }
        continue;
      }
      auto message = read_message(peer.get());
      if (!message) {
        if (auto held = refusals_.admit()) {
          DL_WARN(kTarget, "refused an instance message: {}{}", message.error(),
                  log::held_back_text(*held));
        }
        continue;
      }
      (void)write_all(peer.get(), "1");
      if (on_message_) on_message_(std::move(*message));
    }
  }

  Fd socket_;
  fs::path path_;
  std::function<void(InstanceMessage)> on_message_;
  Fd wake_read_;
  Fd wake_write_;
  std::atomic<bool> stop_{false};
  log::Throttle refusals_;
  std::thread thread_;
};

class FolderLock final : public DataFolderLock {
 public:
  explicit FolderLock(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;  // closing it releases the lock
};

}  // namespace

Result<std::unique_ptr<DataFolderLock>, DataFolderLockError> lock_data_folder(
    const fs::path& folder) {
  const auto failed = [](std::string reason) {
    return Err(DataFolderLockError{DataFolderLockError::Kind::Failed, std::move(reason)});
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed("the data folder " + folder.string() + " cannot be created: " + ec.message());
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failed(os_error(("open the data folder " + folder.string()).c_str()));
  const fs::path path = folder / "instance.lock";
  Fd fd(::openat(dir.get(), "instance.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP) return failed("the lock " + path.string() + " is a symbolic link");
    return failed(os_error(("open the lock " + path.string()).c_str()));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Err(DataFolderLockError{DataFolderLockError::Kind::Held,
                                     "another instance uses the data folder " + folder.string()});
    }
    return failed(os_error(("lock " + path.string()).c_str()));
  }
  return std::unique_ptr<DataFolderLock>(std::make_unique<FolderLock>(std::move(fd)));
}

Result<fs::path, std::string> instance_socket_path(std::string_view identifier) {
  const std::string file = std::string(identifier) + ".instance";
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/') return fs::path(runtime_dir) / file;
  // A shared folder: only a real folder of our own that nobody else may
  // enter keeps others from placing or replacing the socket and its lock.
  const uid_t uid = ::getuid();
  const fs::path dir = fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(uid));
  const std::string named = "the instance folder " + dir.string();
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits; the folder is new and ours.
    if (::chmod(dir.c_str(), 0700) != 0) {
      return Err(os_error((named + " cannot be set to mode 0700").c_str()));
    }
  } else if (errno != EEXIST) {
    return Err(os_error((named + " cannot be created").c_str()));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return Err(os_error((named + " cannot be read").c_str()));
  if (S_ISLNK(info.st_mode)) return Err(named + " is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return Err(named + " is not a folder");
  if (info.st_uid != uid) {
    return Err(named + " belongs to user " + std::to_string(info.st_uid) + ", not to user " +
               std::to_string(uid));
  }
  const unsigned mode = info.st_mode & 07777;
  if (mode != 0700) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    return Err(named + " has mode " + octal + ", not 0700");
  }
  return dir / file;
}

std::string encode_instance_message(const InstanceMessage& message) {
  std::string body = message.cwd;
  body.push_back('\0');
  for (const std::string& arg : message.args) {
    body += arg;
    body.push_back('\0');
  }
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                  static_cast<char>(size >> 8), static_cast<char>(size)};
  return out + body;
}

Result<InstanceMessage, std::string> decode_instance_message(std::string_view body) {
  if (body.size() > kMaxMessage) return Err(std::string("message too long"));
  if (body.empty() || body.back() != '\0') return Err(std::string("truncated message"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find('\0', start);
    parts.emplace_back(body.substr(start, end - start));
    start = end + 1;
  }
  InstanceMessage message;
  message.cwd = parts.front();
  message.args.assign(parts.begin() + 1, parts.end());
  return message;
}

Result<InstanceClaim, InstanceClaimError> claim_single_instance(
    const fs::path& socket_path, const InstanceMessage& mine,
    std::function<void(InstanceMessage)> on_message) {
  const auto check_failed = [](std::string reason) {
    return Err(InstanceClaimError{InstanceClaimError::Kind::CheckFailed, std::move(reason)});
  };
  // The lock makes "is there one? else listen" one step between starts.
  const fs::path lock_path = socket_path.string() + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    if (errno == ELOOP) {
      return check_failed("the instance lock " + lock_path.string() + " is a symbolic link");
    }
    return check_failed(os_error(("open instance lock " + lock_path.string()).c_str()));
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return check_failed(os_error("lock instance"));
  }
  std::string error;
  switch (hand_over(socket_path, mine, error)) {
    case Handover::Delivered:
      return InstanceClaim{};
    case Handover::Failed:
      return Err(InstanceClaimError{InstanceClaimError::Kind::NotHandedOver, error});
    case Handover::Unreachable:
      return check_failed(error);
    case Handover::NoInstance:
      break;
  }
  // Nobody listens: a socket file left behind by a dead process goes.
  std::error_code ignored;
  fs::remove(socket_path, ignored);
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) return check_failed("socket path too long");
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return check_failed(os_error("socket"));
  // Only the owner may connect: the mode is set before anyone can.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0) return check_failed(os_error("bind instance socket"));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(socket.get(), 8) != 0) return check_failed(os_error("listen"));
  InstanceClaim claim;
  claim.listener =
      std::make_unique<SocketListener>(std::move(socket), socket_path, std::move(on_message));
  return claim;
}

}  // namespace dl::platform
