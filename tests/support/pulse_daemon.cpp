#include "support/pulse_daemon.hpp"
#include "support/process_table.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace dl::testing {
namespace {

bool socket_answers(const std::filesystem::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

}  // namespace

PulseDaemon::PulseDaemon(std::vector<std::string> modules) {
  char name[] = "/tmp/dl_pulse_XXXXXX";
  if (::mkdtemp(name) == nullptr) return;
  folder_ = name;
  std::filesystem::create_directories(folder_ / "runtime");
  std::filesystem::create_directories(folder_ / "state");
  const std::filesystem::path socket_path = folder_ / "native";
  server_ = "unix:" + socket_path.string();

  std::vector<std::string> args = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--disable-shm",
      "--use-pid-file=false",
      "--system=false",
      "--realtime=false",
      "--high-priority=false",
      "--log-target=file:" + (folder_ / "daemon.log").string(),
      "-L",
      "module-null-sink sink_name=dl_speakers rate=48000",
      "-L",
      "module-native-protocol-unix socket=" + socket_path.string() + " auth-anonymous=1"};
  for (const std::string& module : modules) {
    args.push_back("-L");
    args.push_back(module);
  }
  std::vector<std::string> env_text = {"HOME=" + folder_.string(),
                                       "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                                       "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                                       "PULSE_RUNTIME_PATH=" + (folder_ / "runtime").string(),
                                       "PULSE_STATE_PATH=" + (folder_ / "state").string(),
                                       "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (socket_answers(socket_path)) return;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

PulseDaemon::~PulseDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

void PulseDaemon::use_in_this_process() const {
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (folder_ / "runtime").c_str(), 1);
  ::setenv("PULSE_STATE_PATH", (folder_ / "state").c_str(), 1);
  ::setenv("PULSE_COOKIE", (folder_ / "cookie").c_str(), 1);
}

std::string PulseDaemon::pactl(const std::string& args) const {
  std::string command = "PULSE_SERVER='" + server_ + "' PULSE_COOKIE='" +
                        (folder_ / "cookie").string() + "' pactl " + args + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

void write_tone_file(const std::filesystem::path& path, double frequency, double seconds,
                     double amplitude) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    auto value = static_cast<std::int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * frequency * i / 48000.0)));
    samples[i * 2] = value;
    samples[i * 2 + 1] = value;
  }
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * 2));
}

std::vector<std::string> test_microphone_modules() {
  return {"module-null-sink sink_name=dl_mic_feed rate=48000",
          "module-remap-source source_name=dl_mic master=dl_mic_feed.monitor "
          "source_properties=device.description=TestMic"};
}

Player::Player(const std::filesystem::path& folder, const std::string& program,
               const std::filesystem::path& raw_file, const std::string& server,
               const std::string& sink) {
  const std::filesystem::path binary = folder / program;
  std::error_code error;
  if (!std::filesystem::exists(binary)) {
    std::filesystem::copy_file("/usr/bin/pacat", binary, error);
    if (error) return;
  }
  std::string name = program.substr(0, program.find('.'));
  std::vector<std::string> args = {
      binary.string(),     "--playback",         "--raw",
      "--format=s16le",    "--rate=48000",       "--channels=2",
      "--latency-msec=40", "--server=" + server, "--property=application.name=" + name,
      raw_file.string()};
  if (!sink.empty()) args.insert(args.end() - 1, "--device=" + sink);
  std::vector<std::string> env_text = {"PULSE_COOKIE=" + (folder / "player-cookie").string(),
                                       "HOME=" + folder.string()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls until exec.
    ::close(fds[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(fds[1]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ssize_t written = ::write(fds[1], &grandchild, sizeof grandchild);
    ::_exit(written == sizeof grandchild ? 0 : 1);
  }
  ::close(fds[1]);
  if (child > 0) {
    pid_t grandchild = -1;
    if (::read(fds[0], &grandchild, sizeof grandchild) == sizeof grandchild) pid_ = grandchild;
    ::waitpid(child, nullptr, 0);
  }
  ::close(fds[0]);
  // Seen by the process lookups of the test and of the programs it starts.
  if (pid_ > 0) OwnProcessTable::instance().add_real(pid_);
}

Player::~Player() { kill(); }

void Player::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!process_gone(pid_) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  OwnProcessTable::instance().remove(pid_);
  pid_ = -1;
}

}  // namespace dl::testing
