// LoopbackShell's public methods, its start and run loop, the Chromium
// windows and the exit.
#include "platform/shell/loopback_shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "base/process_table.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"
#include "platform/shell/detail/loopback_impl.hpp"

namespace dl::platform {
namespace {

// The port a previous start served on, when the file holds one.
std::optional<std::uint16_t> remembered_port(const fs::path& file) {
  if (file.empty()) return std::nullopt;
  std::FILE* in = std::fopen(file.c_str(), "r");
  if (in == nullptr) return std::nullopt;
  unsigned value = 0;
  const bool read = std::fscanf(in, "%5u", &value) == 1;
  std::fclose(in);
  if (!read || value < 1024 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Writes the port beside a temporary name first, so a reader never sees half.
void remember_port(const fs::path& file, std::uint16_t port) {
  if (file.empty()) return;
  const fs::path temp = file.string() + ".tmp";
  std::FILE* out = std::fopen(temp.c_str(), "w");
  if (out == nullptr) return;
  const bool written = std::fprintf(out, "%u\n", static_cast<unsigned>(port)) > 0;
  if (std::fclose(out) != 0 || !written) {
    std::remove(temp.c_str());
    return;
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) fs::remove(temp, ec);
}

using detail::kTarget;
using detail::random_token;

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// "file://" and the path, percent-encoded but for its slashes.
std::string file_url(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

// The text as an HTML attribute value.
std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A script's string literal of the text, with no "<" that could end the script.
std::string script_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

// The address of the shell's `page` ("index.html", "replay.html?id=1") on
// `origin` with the one-time token added to its query. Bytes that would end
// the query or the address early (a "#", a line break, white space, quotes,
// anything not plain ASCII) are percent-encoded: the page reads the same
// query, and the token stays in the query, not in a fragment.
std::string window_address(std::string_view origin, std::string_view page,
                           std::string_view one_time_token) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string address(origin);
  address += '/';
  for (unsigned char c : page) {
    const bool plain = c > 0x20 && c < 0x7f && c != '#' && c != '"' && c != '<' && c != '>' &&
                       c != '\\' && c != '^' && c != '`' && c != '{' && c != '|' && c != '}';
    if (plain) {
      address.push_back(static_cast<char>(c));
    } else {
      address.push_back('%');
      address.push_back(kHex[c >> 4]);
      address.push_back(kHex[c & 15]);
    }
  }
  address += page.find('?') == std::string_view::npos ? '?' : '&';
  address += "token=";
  address += one_time_token;
  return address;
}

// The profile folder made or fixed to the user's own (mode 0700), and in it
// a new start page (mode 0600, a random name) that sends the window on to
// `address`; its path, or Err with the reason.
Result<fs::path, std::string> write_start_page(const fs::path& profile, const std::string& address) {
  std::error_code ec;
  fs::create_directories(profile, ec);
  const int folder = ::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return Err("cannot open the browser profile folder " + profile.string());
  struct stat info {};
  if (::fstat(folder, &info) != 0 || info.st_uid != ::geteuid() ||
      ((info.st_mode & 07777) != 0700 && ::fchmod(folder, 0700) != 0)) {
    ::close(folder);
    return Err("the browser profile folder " + profile.string() + " is not the user's own");
  }
  // Pages left by a run that was killed before its window opened still
  // carry their one-time address: those older than any window's start go.
  const auto stale = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  for (fs::directory_iterator it(profile, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with("start-") || !file.ends_with(".html")) continue;
    std::error_code entry_error;
    if (!fs::is_regular_file(it->symlink_status(entry_error))) continue;
    const auto written_at = fs::last_write_time(it->path(), entry_error);
    if (!entry_error && written_at < stale) ::unlinkat(folder, file.c_str(), 0);
  }
  ec.clear();
  const std::string name = "start-" + random_token().substr(0, 32) + ".html";
  const int fd = ::openat(folder, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(folder);
  if (fd < 0) return Err(std::string("cannot write the browser's start page"));
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" "
      "content=\"no-referrer\"><script>location.replace(" + script_string(address) +
      ")</script><noscript><meta http-equiv=\"refresh\" content=\"0;url=" +
      html_attribute(address) + "\"></noscript></head><body></body></html>\n";
  bool written = ::fchmod(fd, 0600) == 0;
  for (std::size_t at = 0; written && at < page.size();) {
    const ssize_t n = ::write(fd, page.data() + at, page.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<std::size_t>(n);
  }
  written = ::close(fd) == 0 && written;
  const fs::path path = profile / name;
  if (!written) {
    fs::remove(path, ec);
    return Err(std::string("cannot write the browser's start page"));
  }
  return path;
}

}  // namespace

LoopbackShell::Impl::Impl(LoopbackOptions opts) : options(std::move(opts)) {
  // The browsers' channels report a window gone on their own threads; the
  // close flow runs on the main thread. The windows end before this does.
  windows = std::make_unique<detail::BrowserWindows>(
      [this](const std::string& label, const std::string& how) {
        if (exiting.load()) return;
        {
          std::lock_guard lock(mutex);
          gone_below[label] = next_session;
        }
        asio::post(main_ctx, [this, label, how] { window_gone(label, how); });
      });
}

LoopbackShell::Impl::~Impl() { stop_network(); }

void LoopbackShell::Impl::stop_network() {
  net_ctx.stop();
  if (net_thread.joinable()) net_thread.join();
  stop_browsers();
  remove_start_pages();
  profile_lock.reset();
}

void LoopbackShell::Impl::stop_browsers() {
  exiting = true;
  windows->stop();
}

fs::path LoopbackShell::Impl::profile() const {
  if (!own_profile.empty()) return own_profile;
  return options.browser_profile.empty() ? data_dir() / "webview" : options.browser_profile;
}

void LoopbackShell::Impl::take_profile() {
  fs::path folder = profile();
  // Without windows a profile that does not exist yet stays so: no browser
  // of an earlier run can be on it.
  std::error_code ec;
  if (!options.open_window && !fs::exists(folder, ec)) return;
  auto lock = detail::ProfileLock::take(folder);
  if (lock && !*lock && options.open_window) {
    // Another instance (of another data folder) runs its browsers on it: its
    // browser would take this one's windows. This data folder's own instead.
    const fs::path own = data_dir() / "webview";
    if (own != folder) {
      auto own_lock = detail::ProfileLock::take(own);
      if (own_lock && *own_lock) {
        DL_INFO(kTarget,
                "loopback shell: another running instance uses the browser profile {}; the "
                "windows use {}",
                folder.string(), own.string());
        folder = own;
        own_profile = own;
        lock = std::move(own_lock);
      }
    }
  }
  if (!lock) {
    DL_WARN(kTarget, "loopback shell: {}; browsers an earlier run left are not looked for",
            lock.error());
    return;
  }
  if (!*lock) {
    DL_INFO(kTarget, "loopback shell: another running instance uses the browser profile {}",
            folder.string());
    return;
  }
  profile_lock = std::move(*lock);
  detail::end_leftover_browsers(process_table_root(), folder);
}

void LoopbackShell::Impl::window_gone(const std::string& label, const std::string& how) {
  if (exiting.load()) return;
  DL_INFO(kTarget, "loopback shell: window {} closed ({})", label, how);
  // A window that is gone cannot be hidden: it is already out of sight.
  class GoneWindow final : public Window {
   public:
    explicit GoneWindow(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    Result<bool, std::string> is_minimized() override { return false; }
    Result<void, std::string> hide() override { return Ok{}; }

   private:
    std::string label_;
  } window(label);
  WindowEvent event{WindowEvent::Kind::Closed, &window, false};
  if (app.window_event) app.window_event(event);
  if (event.close_prevented && !exiting.load()) {
    if (label == "main") {
      open_browser();
    } else {
      DL_INFO(kTarget, "loopback shell: window {} is not opened again by the shell", label);
    }
  }
}

void LoopbackShell::Impl::exit(int code) {
  exiting = true;
  {
    std::lock_guard lock(mutex);
    if (!exit_code) exit_code = code;
  }
  main_work.reset();
  main_ctx.stop();
}

int LoopbackShell::Impl::run(AppSetup setup) {
  app = std::move(setup);
  token = mint_token();
  session_secret = random_token();
  ui_dir = options.ui_dir.empty() ? find_ui_dir() : options.ui_dir;
  std::error_code ec;
  ui_built = !ui_dir.empty() && fs::is_regular_file(ui_dir / "index.html", ec);
  if (ui_built) ui_dir = fs::canonical(ui_dir, ec);

  beast::error_code bind_error;
  const auto listen_on = [&](std::uint16_t wanted) {
    bind_error = {};
    beast::error_code ignored;
    if (acceptor.is_open()) acceptor.close(ignored);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), wanted);
    acceptor.open(endpoint.protocol(), bind_error);
    // A port whose connections the previous start left in TIME_WAIT is free
    // again for a listener. Its connections inherit the option, which the
    // next start's listener needs as well: also on a new port.
    if (!bind_error) acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    if (!bind_error) acceptor.bind(endpoint, bind_error);
    if (!bind_error) acceptor.listen(asio::socket_base::max_listen_connections, bind_error);
  };
  const std::optional<std::uint16_t> remembered = remembered_port(options.port_file);
  if (remembered) listen_on(*remembered);
  if (!remembered || bind_error) listen_on(0);
  if (bind_error) {
    DL_ERROR(kTarget, "loopback shell: cannot listen on 127.0.0.1: {}", bind_error.message());
    std::lock_guard lock(mutex);
    ready = true;
    ready_cv.notify_all();
    return 1;
  }
  port = acceptor.local_endpoint().port();
  if (port != remembered) remember_port(options.port_file, port);
  host = "127.0.0.1:" + std::to_string(port);
  origin = "http://" + host;
  cookie_name = "dl_token_" + std::to_string(port);
  windows->set_origin(origin);
  take_profile();

  main_work.emplace(main_ctx.get_executor());
  asio::co_spawn(net_ctx, accept_loop(), asio::detached);
  net_thread = std::thread([self = shared_from_this()] {
    dl::log::set_thread_name("shell-net");
    try {
      self->net_ctx.run();
    } catch (...) {
      dl::log::report_current_panic();
    }
  });

  if (options.take_signals) {
    block_exit_signals();
    std::thread([weak = weak_from_this()] {
      sigset_t signals;
      sigemptyset(&signals);
      sigaddset(&signals, SIGINT);
      sigaddset(&signals, SIGTERM);
      int received = 0;
      if (sigwait(&signals, &received) == 0 && received != 0) {
        DL_INFO("dusklanterns", "received signal {}, exiting", received);
        if (auto impl = weak.lock()) impl->exit(0);
      }
    }).detach();
  }

  if (app.setup) {
    auto done = app.setup(handle);
    if (!done) {
      stop_network();
      throw std::runtime_error("Failed to setup app: " + done.error());
    }
  }

  const std::string main_url = origin + "/?token=" + token;
  if (options.announce) {
    std::fprintf(options.announce, "main window: %s\n", main_url.c_str());
    std::fflush(options.announce);
  }
  {
    std::lock_guard lock(mutex);
    url = main_url;
  }
  if (options.open_window && !start_hidden.load()) {
    const pid_t main_browser = open_browser(token);
    if (start_minimized.load() && main_browser > 0 && options.minimize_browser) {
      options.minimize_browser(main_browser);
    }
  }
  {
    std::lock_guard lock(mutex);
    ready = true;
  }
  ready_cv.notify_all();

  {
    std::lock_guard lock(mutex);
    if (exit_code) main_work.reset();
  }
  if (main_work) main_ctx.run();
  stop_network();
  std::lock_guard lock(mutex);
  return exit_code.value_or(0);
}

pid_t LoopbackShell::Impl::open_browser(std::string one_time_token) {
  const bool fresh = one_time_token.empty();
  if (fresh) one_time_token = mint_token();
  auto started = spawn_browser("", one_time_token, {"--window-size=1200,800"}, "main");
  if (started) return *started;
  if (fresh) spend_token(one_time_token);
  if (started.error() == "no chromium on PATH") {
    DL_INFO(kTarget, "no chromium on PATH; open the main window's address in a browser");
  } else {
    DL_WARN(kTarget, "{}", started.error());
  }
  return -1;
}

Result<pid_t, std::string> LoopbackShell::Impl::spawn_browser(std::string_view page,
                                                              const std::string& one_time_token,
                                                              std::vector<std::string> extra,
                                                              std::string label) {
  auto chromium = find_on_path("chromium");
  if (!chromium) chromium = find_on_path("chromium-browser");
  if (!chromium) return Err(std::string("no chromium on PATH"));
  const fs::path profile = this->profile();
  const std::string address = window_address(origin, page, one_time_token);
  auto start_page = write_start_page(profile, address);
  if (!start_page) return Err(std::move(start_page.error()));
  {
    std::lock_guard lock(one_time_mutex);
    auto it = one_time.find(one_time_token);
    if (it != one_time.end()) it->second = *start_page;
  }
  std::vector<std::string> args{chromium->string(), "--app=" + file_url(*start_page),
                                "--user-data-dir=" + profile.string(), "--no-first-run",
                                "--no-default-browser-check"};
  for (auto& a : extra) args.push_back(std::move(a));
  // Chromium refuses to start as root with its sandbox; the window shows only
  // this shell's own pages.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  // The channel that tells which windows it shows (browser_windows.hpp).
  args.emplace_back("--remote-debugging-pipe");
  auto started =
      windows->launch(std::move(args), start_page->filename().string(), std::move(label));
  if (!started) {
    std::error_code ignored;
    fs::remove(*start_page, ignored);
  }
  return started;
}

bool LoopbackShell::Impl::live(const Session& session) const {
  auto gone = gone_below.find(session.label);
  return gone == gone_below.end() || session.id >= gone->second;
}

bool LoopbackShell::Impl::connected(std::string_view label) {
  std::lock_guard lock(mutex);
  for (const auto& [session_id, weak] : sessions) {
    auto session = weak.lock();
    if (session && session->label == label && live(*session)) return true;
  }
  return false;
}

void LoopbackShell::Impl::raise(std::string_view label) {
  if (windows->has(label)) {
    windows->activate(label);
    return;
  }
  if (connected(label)) broadcast(R"({"kind":"window","op":"show"})", label);
}

LoopbackShell::LoopbackShell(LoopbackOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->handle = std::make_shared<Impl::Handle>(impl_);
}

LoopbackShell::~LoopbackShell() { impl_->stop_network(); }

std::shared_ptr<AppHandle> LoopbackShell::handle() { return impl_->handle; }
int LoopbackShell::run(AppSetup app) { return impl_->run(std::move(app)); }
void LoopbackShell::exit(int code) { impl_->exit(code); }

void LoopbackShell::allow_asset_path(const std::filesystem::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return;
  std::lock_guard lock(impl_->mutex);
  impl_->asset_scope.push_back(resolved);
}

void LoopbackShell::set_asset_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<fs::path> scope;
  for (const fs::path& path : paths) {
    if (!path.is_absolute()) continue;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec || resolved.empty()) continue;
    if (!resolved.has_filename() && resolved != resolved.root_path()) {
      resolved = resolved.parent_path();
    }
    scope.push_back(std::move(resolved));
  }
  std::lock_guard lock(impl_->mutex);
  impl_->asset_scope = std::move(scope);
}

std::string LoopbackShell::wait_url() {
  std::unique_lock lock(impl_->mutex);
  impl_->ready_cv.wait(lock, [&] { return impl_->ready; });
  return impl_->url;
}

void LoopbackShell::keep_main_window_hidden() { impl_->start_hidden = true; }
void LoopbackShell::open_main_window_minimized() {
  impl_->start_hidden = false;
  impl_->start_minimized = true;
}

void LoopbackShell::post(std::function<void()> work) {
  asio::post(impl_->main_ctx, std::move(work));
}

Result<void, std::string> LoopbackShell::present_window(std::string_view label) {
  // A window of a browser the shell started is raised, restored and focused
  // by that browser; one that is still opening needs nothing.
  if (impl_->windows->has(label) || impl_->connected(label)) {
    impl_->raise(label);
    return Ok{};
  }
  if (label == "main" && impl_->options.open_window) {
    impl_->open_browser();  // on a one-time address of its own
    return Ok{};
  }
  return Err("no window " + std::string(label));
}

bool LoopbackShell::has_window(std::string_view label) {
  return impl_->windows->has(label) || impl_->connected(label);
}

Result<void, std::string> LoopbackShell::open_window(const WindowRequest& request) {
  const std::string one_time_token = impl_->mint_token();
  // Without windows the address is printed, as the main window's is.
  if (!impl_->options.open_window && impl_->options.announce != nullptr) {
    const std::string address = window_address(impl_->origin, request.page, one_time_token);
    std::fprintf(impl_->options.announce, "%s window: %s\n",
                 request.label.empty() ? "new" : request.label.c_str(), address.c_str());
    std::fflush(impl_->options.announce);
    return Ok{};
  }
  auto px = [](double v) { return std::to_string(static_cast<long long>(std::llround(v))); };
  std::vector<std::string> extra{"--window-size=" + px(request.width) + "," + px(request.height)};
  if (request.x && request.y) extra.push_back("--window-position=" + px(*request.x) + "," + px(*request.y));
  for (const std::string& a : request.browser_args) extra.push_back(a);
  auto started =
      impl_->spawn_browser(request.page, one_time_token, std::move(extra), request.label);
  if (!started) {
    impl_->spend_token(one_time_token);
    return Err(std::move(started.error()));
  }
  return Ok{};
}

std::uint16_t LoopbackShell::port() const { return impl_->port; }
std::string LoopbackShell::token() const { return impl_->token; }

}  // namespace dl::platform
