#include "platform/instance/instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace dl::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstanceMessage> messages;
  void add(InstanceMessage m) {
    {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
    }
    cv.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, [&] { return messages.size() >= count; });
  }
};

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheFirst) {
  testing::TempDir dir("dl-instance");
  const auto socket = dir.path() / "app.instance";
  Inbox inbox;
  auto first = claim_single_instance(socket, {"/first", {}}, [&](InstanceMessage m) {
    inbox.add(std::move(m));
  });
  ASSERT_TRUE(first) << first.error().reason;
  ASSERT_TRUE(first->listener);
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Each later start is answered and ends; the arguments arrive whole and in order.
  const std::vector<std::vector<std::string>> starts = {
      {}, {"dusklanterns://share/abc"}, {"--minimized", "", "a b", "zweite\nzeile"}};
  for (const auto& args : starts) {
    auto later = claim_single_instance(socket, {"/work/dir", args}, nullptr);
    ASSERT_TRUE(later) << later.error().reason;
    EXPECT_FALSE(later->listener);
  }
  ASSERT_TRUE(inbox.wait_for(starts.size()));
  std::lock_guard lock(inbox.mutex);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(inbox.messages[i].cwd, "/work/dir");
    EXPECT_EQ(inbox.messages[i].args, starts[i]);
  }
}

TEST(SingleInstance, ASocketLeftByADeadProcessIsTakenOver) {
  testing::TempDir dir("dl-instance");
  const auto socket = dir.path() / "app.instance";
  // A bound socket whose owner is gone: nobody accepts on it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto claim = claim_single_instance(socket, {"/", {}}, nullptr);
  ASSERT_TRUE(claim) << claim.error().reason;
  EXPECT_TRUE(claim->listener);
  // Once the instance is gone, the next start becomes the instance itself.
  claim->listener.reset();
  auto next = claim_single_instance(socket, {"/", {}}, nullptr);
  ASSERT_TRUE(next) << next.error().reason;
  EXPECT_TRUE(next->listener);
}

TEST(SingleInstance, RefusesAConnectionOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir dir("dl-instance");
  // The socket's own mode already keeps others out; open it so that only the
  // peer check stands in the way.
  ::chmod(dir.path().c_str(), 0777);
  const auto socket = dir.path() / "app.instance";
  testing::LogCapture logs;
  Inbox inbox;
  auto first = claim_single_instance(socket, {"/", {}}, [&](InstanceMessage m) {
    inbox.add(std::move(m));
  });
  ASSERT_TRUE(first && first->listener);
  ::chmod(socket.c_str(), 0666);
  ::chmod((socket.string() + ".lock").c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto claim = claim_single_instance(socket, {"/", {"dusklanterns://share/x"}}, nullptr);
    // Refused: no receipt, so the foreign start cannot hand anything over.
    ::_exit(claim ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  bool refused = false;
  for (const auto& record : logs.records_of("dusklanterns::instance")) {
    refused = refused || record.message.starts_with("refused an instance connection of user 65534");
  }
  EXPECT_TRUE(refused);
  // A message from our own user still comes through afterwards.
  auto ours = claim_single_instance(socket, {"/", {"mine"}}, nullptr);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].args, std::vector<std::string>{"mine"});
}

// Another user may knock as often as they like: the log gets at most one
// line a second for it, and our own start still comes through.
TEST(SingleInstance, RefusalsOfAnotherUserAreLoggedAtMostOnceASecond) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir dir("dl-instance");
  ::chmod(dir.path().c_str(), 0777);
  const auto socket = dir.path() / "app.instance";
  testing::LogCapture logs;
  Inbox inbox;
  auto first = claim_single_instance(socket, {"/", {}}, [&](InstanceMessage m) {
    inbox.add(std::move(m));
  });
  ASSERT_TRUE(first && first->listener);
  ::chmod(socket.c_str(), 0666);
  constexpr int kKnocks = 300;
  const auto began = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    for (int i = 0; i < kKnocks; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, socket.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The listener answers in order: once ours is in, every knock was seen.
  ASSERT_TRUE(claim_single_instance(socket, {"/", {"mine"}}, nullptr));
  ASSERT_TRUE(inbox.wait_for(1));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::size_t lines = 0;
  for (const auto& record : logs.records_of("dusklanterns::instance")) {
    if (record.message.starts_with("refused an instance connection of user 65534")) ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(static_cast<double>(lines), seconds + 1.0) << lines << " lines in " << seconds << " s";
}

// Binds and listens on `path` as an instance would, without this module.
int listen_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Without an absolute XDG_RUNTIME_DIR the socket lives in a folder under /tmp
// that anyone could have made first: only a real folder of our own that
// nobody else may enter is used.
TEST(InstanceSocketPath, TheFallbackFolderMustBeAPrivateFolderOfOurOwn) {
  struct RuntimeDirRestore {
    std::optional<std::string> saved;
    RuntimeDirRestore() {
      if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved = value;
    }
    ~RuntimeDirRestore() {
      if (saved) {
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
      } else {
        ::unsetenv("XDG_RUNTIME_DIR");
      }
    }
  } restore;
  testing::TempDir elsewhere("dl-instance");
  struct Case {
    const char* name;
    const char* runtime_dir;  // null: unset
    std::function<void(const fs::path& dir)> prepare;
    std::string refused;  // empty: used
    bool needs_root = false;
  } cases[] = {
      {"missing", nullptr, [](const fs::path&) {}, ""},
      {"ours", "relative/run", [](const fs::path& dir) { ::mkdir(dir.c_str(), 0700); }, ""},
      {"symlink", nullptr,
       [&](const fs::path& dir) {
         const fs::path target = elsewhere.path() / "target";
         ::mkdir(target.c_str(), 0700);
         fs::create_directory_symlink(target, dir);
       },
       " is a symbolic link"},
      {"open", nullptr,
       [](const fs::path& dir) {
         ::mkdir(dir.c_str(), 0700);
         ::chmod(dir.c_str(), 0755);
       },
       " has mode 0755, not 0700"},
      {"file", "", [](const fs::path& dir) { std::ofstream(dir) << "x"; }, " is not a folder"},
      {"foreign", nullptr,
       [](const fs::path& dir) {
         ::mkdir(dir.c_str(), 0700);
         (void)!::chown(dir.c_str(), 65534, 65534);
       },
       " belongs to user 65534, not to user 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    if (c.runtime_dir) {
      ::setenv("XDG_RUNTIME_DIR", c.runtime_dir, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    const std::string identifier = "dl-instance-test-" + std::to_string(::getpid()) + "-" + c.name;
    const fs::path dir = "/tmp/" + identifier + "-" + std::to_string(::getuid());
    c.prepare(dir);
    auto path = instance_socket_path(identifier);
    if (c.refused.empty()) {
      EXPECT_TRUE(path) << path.error();
      if (path) {
        EXPECT_EQ(*path, dir / (identifier + ".instance"));
      }
      struct stat info {};
      EXPECT_EQ(::lstat(dir.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    } else {
      EXPECT_FALSE(path) << *path;
      if (!path) {
        EXPECT_EQ(path.error(), "the instance folder " + dir.string() + c.refused);
      }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

TEST(SingleInstance, ASymlinkAtTheLockIsNotFollowed) {
  testing::TempDir dir("dl-instance");
  const auto socket = dir.path() / "app.instance";
  const fs::path target = dir.path() / "target";
  fs::create_symlink(target, socket.string() + ".lock");
  auto claim = claim_single_instance(socket, {"/", {}}, nullptr);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().kind, InstanceClaimError::Kind::CheckFailed);
  EXPECT_EQ(claim.error().reason,
            "the instance lock " + socket.string() + ".lock is a symbolic link");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(socket));
}

// A start that reaches an instance but cannot hand over to it fails as such,
// and the instance keeps its socket.
TEST(SingleInstance, AStartThatCannotBeHandedOverLeavesTheInstanceInPlace) {
  // The real instance and an argument list the message cannot hold.
  {
    testing::TempDir dir("dl-instance");
    const auto socket = dir.path() / "app.instance";
    Inbox inbox;
    auto first = claim_single_instance(socket, {"/", {}}, [&](InstanceMessage m) {
      inbox.add(std::move(m));
    });
    ASSERT_TRUE(first && first->listener);
    auto later = claim_single_instance(socket, {"/", {std::string(70 * 1024, 'a')}}, nullptr);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, InstanceClaimError::Kind::NotHandedOver);
    EXPECT_EQ(later.error().reason,
              "the working folder and arguments take 71683 bytes, more than the 64 KiB a message "
              "may hold");
    auto next = claim_single_instance(socket, {"/", {"after"}}, nullptr);
    ASSERT_TRUE(next) << next.error().reason;
    EXPECT_FALSE(next->listener);
    ASSERT_TRUE(inbox.wait_for(1));
    std::lock_guard lock(inbox.mutex);
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].args, std::vector<std::string>{"after"});
  }
  // An instance that takes the connection and closes it without a receipt.
  {
    testing::TempDir dir("dl-instance");
    const auto socket = dir.path() / "app.instance";
    const int fd = listen_at(socket);
    ASSERT_GE(fd, 0);
    std::thread silent([fd] {
      const int peer = ::accept(fd, nullptr, nullptr);
      if (peer >= 0) ::close(peer);
    });
    auto later = claim_single_instance(socket, {"/", {"x"}}, nullptr);
    silent.join();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, InstanceClaimError::Kind::NotHandedOver);
    // Still the silent instance's socket: nothing was put in its place.
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pollfd ready{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 30000), 1);
    ::close(probe);
    ::close(fd);
  }
}

// A socket the start may not connect to is no sign that nobody listens: it
// is neither removed nor replaced.
TEST(SingleInstance, ASocketThatCannotBeReachedIsNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start as another user";
  testing::TempDir dir("dl-instance");
  ::chmod(dir.path().c_str(), 0777);
  const auto socket = dir.path() / "app.instance";
  Inbox inbox;
  auto first = claim_single_instance(socket, {"/", {}}, [&](InstanceMessage m) {
    inbox.add(std::move(m));
  });
  ASSERT_TRUE(first && first->listener);
  ::chmod((socket.string() + ".lock").c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto claim = claim_single_instance(socket, {"/", {}}, nullptr);
    if (claim) ::_exit(1);
    ::_exit(claim.error().kind == InstanceClaimError::Kind::CheckFailed ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto ours = claim_single_instance(socket, {"/", {"mine"}}, nullptr);
  ASSERT_TRUE(ours) << ours.error().reason;
  EXPECT_FALSE(ours->listener);
  ASSERT_TRUE(inbox.wait_for(1));
}

TEST(InstanceMessage, RefusesTruncatedAndOversizedBodies) {
  const std::string whole = encode_instance_message({"/d", {"x", "y"}});
  const std::string body = whole.substr(4);
  auto decoded = decode_instance_message(body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, (std::vector<std::string>{"x", "y"}));
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {{"", "truncated message"},
               {body.substr(0, body.size() - 1), "truncated message"},
               {std::string(64 * 1024 + 1, 'a'), "message too long"}};
  for (const Case& c : cases) {
    auto refused = decode_instance_message(c.body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
}

}  // namespace
}  // namespace dl::platform
