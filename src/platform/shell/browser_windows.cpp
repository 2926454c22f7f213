// The shell's Chromium processes: their start, their DevTools channels and
// the windows those report, their end; and the browsers an earlier run left.
#include "platform/shell/detail/browser_windows.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <set>

#include "base/file_read.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"

extern char** environ;

namespace dl::platform::detail {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "dusklanterns::shell";

// A launch counts as opening its window for this long at most; the window
// of a start handed over to a running browser shows on that one's channel.
constexpr auto kOpeningLimit = std::chrono::seconds(30);
// How long a browser has to end on SIGTERM before it gets SIGKILL.
constexpr auto kEndLimit = std::chrono::seconds(5);
// How long a killed browser's channel thread has to see it gone.
constexpr auto kKilledLimit = std::chrono::seconds(60);
constexpr std::string_view kChannelFlag = "--remote-debugging-pipe";

std::string wait_status_text(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  return "signal " + std::to_string(info.si_status);
}

// The address without its query and fragment.
std::string_view without_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

struct BrowserWindows::Browser {
  struct Page {
    std::string label;  // empty: not a window of the shell
    std::uint64_t seen = 0;
  };
  std::uint64_t id = 0;
  pid_t pid = -1;
  int channel = -1;   // the shell's end of the socket pair
  std::string label;  // of the window this launch opens
  std::vector<std::string> argv;
  std::string start_page;
  bool answered = false;  // the channel carried a message; its thread only
  std::mutex write_mutex;
  std::map<std::string, Page> pages;  // by target id; guarded by BrowserWindows::mutex_
  // Its last page has gone: Chromium then ends. Guarded by BrowserWindows::mutex_.
  bool closing = false;
  std::atomic<bool> done{false};  // its thread has ended
};

BrowserWindows::BrowserWindows(Closed on_closed) : on_closed_(std::move(on_closed)) {}

BrowserWindows::~BrowserWindows() { stop(); }

void BrowserWindows::set_origin(std::string origin) {
  std::lock_guard lock(mutex_);
  origin_ = std::move(origin);
}

Result<pid_t, std::string> BrowserWindows::launch(std::vector<std::string> argv,
                                                  std::string start_page, std::string label) {
  if (argv.empty()) return Err(std::string("no browser to start"));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Err("cannot make the browser's DevTools channel: " + std::string(std::strerror(errno)));
  }
  auto browser = std::make_shared<Browser>();
  browser->channel = pair[0];
  browser->label = label;
  browser->argv = argv;
  browser->start_page = start_page;
  auto started = std::make_shared<Started>();
  auto result = started->get_future();
  {
    std::unique_lock lock(mutex_);
    // A browser whose last window has just gone is ending: a start now would
    // hand its window to it and be lost with it. One that has not ended
    // within the limit is ended here (it shows nothing any more).
    const auto none_closing = [this] {
      return stopping_ || std::none_of(browsers_.begin(), browsers_.end(),
                                       [](const auto& b) { return b->closing; });
    };
    if (!ended_.wait_for(lock, kEndLimit, none_closing)) {
      for (const auto& b : browsers_) {
        if (!b->closing || b->pid <= 0) continue;
        DL_INFO(kTarget, "loopback shell: browser {} has not ended since its last window went; "
                "it is ended", b->pid);
        ::kill(-b->pid, SIGKILL);
        ::kill(b->pid, SIGKILL);
      }
      ended_.wait_for(lock, kKilledLimit, none_closing);
    }
    if (stopping_) {
      ::close(pair[0]);
      ::close(pair[1]);
      return Err(std::string("the shell has ended"));
    }
    browser->id = next_id_++;
    // Threads of browsers that ended are joined here, so they do not pile up.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!it->first->done) {
        ++it;
        continue;
      }
      it->second.join();
      it = threads_.erase(it);
    }
    start_pages_[start_page] = label;
    opening_[label] = std::chrono::steady_clock::now() + kOpeningLimit;
    browsers_.push_back(browser);
    threads_.emplace_back(browser, std::thread(&BrowserWindows::run, this, browser, std::move(argv),
                                               pair[1], started));
  }
  return result.get();
}

void BrowserWindows::run(std::shared_ptr<Browser> browser, std::vector<std::string> argv,
                         int child_end, std::shared_ptr<Started> started) {
  dl::log::set_thread_name("shell-browser");
  // Everything the child needs is ready before the fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
      ::sigaction(sig, &standard, nullptr);
    }
    int channel = child_end;
    if (channel <= 4) channel = ::fcntl(child_end, F_DUPFD_CLOEXEC, 5);
    if (channel < 0 || ::dup2(channel, 3) < 0 || ::dup2(channel, 4) < 0) ::_exit(126);
    ::close_range(5, ~0u, 0);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(child_end);
  if (pid < 0) {
    started->set_value(Err("could not start chromium: " + std::string(std::strerror(fork_error))));
    std::lock_guard guard(mutex_);
    browsers_.erase(std::remove(browsers_.begin(), browsers_.end(), browser), browsers_.end());
    opening_.erase(browser->label);
    ::close(browser->channel);
    browser->channel = -1;
    browser->done = true;
    return;
  }
  ::setpgid(pid, pid);  // also from this side, whichever runs first
  {
    std::lock_guard guard(mutex_);
    browser->pid = pid;
  }
  started->set_value(pid);
  try {
    serve(browser);
  } catch (...) {
    dl::log::report_current_panic();
  }
  browser->done = true;
}

void BrowserWindows::serve(const std::shared_ptr<Browser>& browser) {
  send(*browser, R"({"id":1,"method":"Target.setDiscoverTargets","params":{"discover":true}})");
  std::string pending;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(browser->channel, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\0')) != std::string::npos) {
      browser->answered = true;
      on_message(*browser, std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  // The channel has ended: so have its windows.
  std::vector<std::string> closed;
  {
    std::lock_guard lock(mutex_);
    std::set<std::string> labels;
    for (const auto& [target, page] : browser->pages) {
      if (!page.label.empty()) labels.insert(page.label);
    }
    browser->pages.clear();
    browser->closing = true;
    for (const std::string& label : labels) {
      if (count(label) == 0 && !stopping_) closed.push_back(label);
    }
  }
  for (const std::string& label : closed) on_closed_(label, "its browser ended");

  // Waited for without reaping, so that its id cannot be reused while it is
  // listed (stop() signals the listed ones).
  siginfo_t info{};
  int waited = 0;
  while ((waited = ::waitid(P_PID, static_cast<id_t>(browser->pid), &info, WEXITED | WNOWAIT)) !=
             0 &&
         errno == EINTR) {
  }
  // What it started and left (its helpers share its group, which its id
  // names while it is not reaped) goes with it.
  if (waited == 0) ::kill(-browser->pid, SIGKILL);
  {
    std::lock_guard lock(mutex_);
    browsers_.erase(std::remove(browsers_.begin(), browsers_.end(), browser), browsers_.end());
    // A launch that ended without its window, with no browser left to show
    // it, opens nothing.
    auto opening = opening_.find(browser->label);
    if (opening != opening_.end() && browsers_.empty()) opening_.erase(opening);
  }
  ended_.notify_all();
  DL_DEBUG(kTarget, "loopback shell: browser {} ended ({})", browser->pid, wait_status_text(info));
  int status = 0;
  while (::waitpid(browser->pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard write(browser->write_mutex);
    ::close(browser->channel);
    browser->channel = -1;
  }
  // A browser that fails at its start without a word on the channel may not
  // take one (a wrapper that does not pass descriptors on): its window is
  // opened once more without it, and then its closing is not followed.
  const auto flag = std::find(browser->argv.begin(), browser->argv.end(), kChannelFlag);
  const bool failed = waited == 0 && info.si_code == CLD_EXITED && info.si_status != 0;
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    stopping = stopping_;
  }
  if (failed && !browser->answered && flag != browser->argv.end() && !stopping) {
    DL_WARN(kTarget,
            "loopback shell: the browser ended at its start ({}) without its DevTools channel; "
            "its window opens without one, and closing it is not followed",
            wait_status_text(info));
    std::vector<std::string> plain = browser->argv;
    plain.erase(plain.begin() + (flag - browser->argv.begin()));
    if (auto again = launch(std::move(plain), browser->start_page, browser->label); !again) {
      DL_WARN(kTarget, "loopback shell: {}", again.error());
    }
  }
}

void BrowserWindows::on_message(Browser& browser, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Value* method = parsed->find("method");
  const json::Value* params = parsed->find("params");
  if (!method || !method->is_string() || !params || !params->is_object()) return;
  const std::string& name = method->as_string();
  if (name == "Target.targetCreated" || name == "Target.targetInfoChanged") {
    const json::Value* info = params->find("targetInfo");
    if (!info || !info->is_object()) return;
    const json::Value* type = info->find("type");
    const json::Value* target = info->find("targetId");
    const json::Value* url = info->find("url");
    if (!type || !type->is_string() || type->as_string() != "page") return;
    if (!target || !target->is_string() || !url || !url->is_string()) return;
    page_seen(browser, target->as_string(), url->as_string());
  } else if (name == "Target.targetDestroyed") {
    const json::Value* target = params->find("targetId");
    if (target && target->is_string())
      page_gone(browser, target->as_string(), "its page was closed");
  }
}

void BrowserWindows::page_seen(Browser& browser, const std::string& target,
                               const std::string& url) {
  std::string label;
  {
    std::lock_guard lock(mutex_);
    browser.closing = false;
    Browser::Page& page = browser.pages[target];
    if (!page.label.empty()) return;  // a window keeps its label
    page.label = label_of(url);
    page.seen = next_id_++;
    if (page.label.empty()) return;
    opening_.erase(page.label);
    label = page.label;
  }
  DL_INFO(kTarget, "loopback shell: window {} open", label);
}

void BrowserWindows::page_gone(Browser& browser, const std::string& target,
                               const std::string& how) {
  std::string closed;
  {
    std::lock_guard lock(mutex_);
    auto page = browser.pages.find(target);
    if (page == browser.pages.end()) return;
    const std::string label = page->second.label;
    browser.pages.erase(page);
    browser.closing = browser.pages.empty();
    if (!label.empty() && count(label) == 0 && !stopping_) closed = label;
  }
  if (!closed.empty()) on_closed_(closed, how);
}

std::string BrowserWindows::label_of(const std::string& url) {
  if (!origin_.empty() && url.starts_with(origin_ + "/")) {
    const std::string_view path = without_query(std::string_view(url).substr(origin_.size()));
    if (path == "/" || path == "/index.html" || path == "/index") return "main";
    if (path == "/replay.html" || path == "/replay") return "replay";
    return {};
  }
  if (url.starts_with("file://")) {
    const std::string_view path = without_query(url);
    const std::string name(path.substr(path.rfind('/') + 1));
    auto start = start_pages_.find(name);
    if (start == start_pages_.end()) return {};
    std::string label = start->second;
    start_pages_.erase(start);
    return label;
  }
  return {};
}

std::size_t BrowserWindows::count(std::string_view label) const {
  std::size_t n = 0;
  for (const auto& browser : browsers_) {
    for (const auto& [target, page] : browser->pages) n += page.label == label;
  }
  return n;
}

bool BrowserWindows::send(Browser& browser, const std::string& text) {
  std::lock_guard lock(browser.write_mutex);
  if (browser.channel < 0) return false;
  const std::string message = text + '\0';
  for (std::size_t at = 0; at < message.size();) {
    const ssize_t n =
        ::send(browser.channel, message.data() + at, message.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool BrowserWindows::has(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (count(label) > 0) return true;
  auto opening = opening_.find(std::string(label));
  return opening != opening_.end() && std::chrono::steady_clock::now() < opening->second;
}

bool BrowserWindows::activate(std::string_view label) {
  std::shared_ptr<Browser> holder;
  std::string target;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t newest = 0;
    for (const auto& browser : browsers_) {
      for (const auto& [id, page] : browser->pages) {
        if (page.label == label && page.seen >= newest) {
          newest = page.seen;
          holder = browser;
          target = id;
        }
      }
    }
  }
  if (!holder) return false;
  json::Value params = json::Value::object();
  params["targetId"] = target;
  json::Value message = json::Value::object();
  message["id"] = 2;
  message["method"] = "Target.activateTarget";
  message["params"] = std::move(params);
  return send(*holder, json::to_text(message));
}

std::vector<std::string> BrowserWindows::open_labels() {
  std::lock_guard lock(mutex_);
  std::set<std::string> labels;
  for (const auto& browser : browsers_) {
    for (const auto& [target, page] : browser->pages) {
      if (!page.label.empty()) labels.insert(page.label);
    }
  }
  return {labels.begin(), labels.end()};
}

void BrowserWindows::stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  auto signal_all = [this](int signal, bool group) {
    for (const auto& browser : browsers_) {
      if (browser->pid <= 0) continue;
      if (group) ::kill(-browser->pid, signal);
      ::kill(browser->pid, signal);
    }
  };
  signal_all(SIGTERM, false);
  if (!ended_.wait_for(lock, kEndLimit, [this] { return browsers_.empty(); })) {
    signal_all(SIGKILL, true);
  }
  std::vector<std::pair<std::shared_ptr<Browser>, std::thread>> threads;
  threads.swap(threads_);
  lock.unlock();
  for (auto& [browser, thread] : threads) {
    if (thread.joinable()) thread.join();
  }
}

std::vector<pid_t> browsers_on_profile(const fs::path& proc_root, const fs::path& profile,
                                       uid_t uid) {
  std::vector<pid_t> found;
  if (profile.empty()) return found;
  const std::string wanted = "--user-data-dir=" + profile.string();
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != uid) continue;
    auto cmdline = read_file_bytes(it->path() / "cmdline", {.max_bytes = 1 << 20});
    if (!cmdline) continue;
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      const std::size_t nul = rest.find('\0');
      if (rest.substr(0, nul) == wanted) {
        found.push_back(pid);
        break;
      }
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

Result<std::unique_ptr<ProfileLock>, std::string> ProfileLock::take(const fs::path& profile) {
  std::error_code ec;
  if (fs::create_directories(profile, ec)) ::chmod(profile.c_str(), 0700);
  if (ec) return Err("cannot make the browser profile folder " + profile.string());
  const fs::path file = profile / "shell.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err("cannot open " + file.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unique_ptr<ProfileLock>();
    return Err("cannot lock " + file.string() + ": " + std::strerror(error));
  }
  return std::unique_ptr<ProfileLock>(new ProfileLock(fd));
}

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t end_leftover_browsers(const fs::path& proc_root, const fs::path& profile) {
  const uid_t uid = ::geteuid();
  const std::vector<pid_t> found = browsers_on_profile(proc_root, profile, uid);
  if (found.empty()) return 0;
  DL_INFO(kTarget, "loopback shell: ending {} browser process(es) an earlier run left on {}",
          found.size(), profile.string());
  for (pid_t pid : found) ::kill(pid, SIGTERM);
  // Those still running on the profile after the limit are killed.
  std::vector<pid_t> left;
  const auto give_up = std::chrono::steady_clock::now() + kEndLimit;
  for (;;) {
    const std::vector<pid_t> now = browsers_on_profile(proc_root, profile, uid);
    left.clear();
    std::set_intersection(found.begin(), found.end(), now.begin(), now.end(),
                          std::back_inserter(left));
    if (left.empty() || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return found.size();
}

}  // namespace dl::platform::detail
