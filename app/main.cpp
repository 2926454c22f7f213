#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/app_info.hpp"
#include "base/paths.hpp"
#include "base/process_table.hpp"
#include "cloud/endpoint.hpp"
#include "config/config_store.hpp"
#include "log/file_writer.hpp"
#include "log/panic.hpp"
#include "net/http.hpp"
#include "platform/capture/window_lookup.hpp"
#include "platform/shell/loopback_shell.hpp"
#include "recorder/capture/preview.hpp"
#include "shell/legacy_migration.hpp"
#include "shell/startup.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: dusklanterns [OPTION]... [dusklanterns:LINK]\n"
    "Records and analyses World of Warcraft raid pulls.\n"
    "\n"
    "  --minimized   start in the tray (when the settings allow it)\n"
    "  --no-window   serve the page and print its address, open no window\n"
    "  --version     print the version and exit\n"
    "  --help        print this help and exit\n";

// --version and --help answer and end; an option nobody knows is an error,
// as with any command-line program. -1: start.
int answer_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::printf("%s %.*s\n", dl::kProductName.data(),
                  static_cast<int>(dl::kAppVersion.size()), dl::kAppVersion.data());
      return 0;
    }
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg.starts_with("-") && arg != "--minimized" && arg != "--no-window") {
      std::fprintf(stderr, "dusklanterns: unknown option %s\nTry 'dusklanterns --help'.\n",
                   arg.c_str());
      return 2;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int code = answer_options(argc, argv); code >= 0) return code;
  dl::platform::block_exit_signals();
  // Tests hand the program a process table of their own.
  dl::choose_process_table_from_environment();
  dl::platform::LoopbackOptions options;
  // Every window's browser profile (the main window's and the replay window's).
  options.browser_profile = dl::shell::browser_profile_dir(dl::kAppIdentifier);
  // The same page origin at every start, so the pages' local storage stays.
  options.port_file = dl::data_dir() / "shell-port";
  // The page that answers a spent window address speaks the interface's language.
  options.interface_language = [] {
    return dl::config::read_config(dl::data_dir() / "config.toml").language;
  };
  // A stand-in service for tests: its origin and the authority it is signed by.
  if (const char* origin = std::getenv("DL_SERVICE_ORIGIN"); origin && *origin) {
    dl::cloud::set_service_origin(origin);
    if (const char* ca = std::getenv("DL_SERVICE_CA"); ca && *ca) {
      dl::net::set_http_settings({std::filesystem::path(ca), false});
    }
  }
  options.service_origin = dl::cloud::get_service_origin();
  for (std::string_view domain : dl::cloud::kMediaCdnDomains) {
    options.media_sources.push_back("https://*." + std::string(domain));
  }
  options.render_source = std::string(dl::cloud::kCharacterRenderOrigin);
  // The live preview's stream, shown in the settings page.
  options.preview_source =
      "http://127.0.0.1:" + std::to_string(dl::recorder::preview_port_from_environment());
  // A minimised start: the browser's window, once it shows, goes to the
  // window manager to be minimised.
  options.minimize_browser = [](pid_t pid) {
    std::thread([pid] {
      const auto window =
          dl::platform::capture::wait_for_window_of("", pid, std::chrono::seconds(30));
      if (window) dl::platform::capture::iconify_window("", *window);
    }).detach();
  };
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // --no-window: serve and print the main window's address, open nothing.
    if (std::strcmp(argv[i], "--no-window") == 0) options.open_window = false;
    args.emplace_back(argv[i]);
  }
  dl::log::set_thread_name("main");
  try {
    const int code = dl::shell::run_application(
        std::make_unique<dl::platform::LoopbackShell>(std::move(options)), std::move(args));
    dl::log::flush_process_log(std::chrono::seconds(2));
    std::_Exit(code);  // the log writer's guard stays held, as it is for the whole run
  } catch (...) {
    dl::log::report_current_panic();
    dl::log::flush_process_log(std::chrono::seconds(2));
    std::_Exit(101);
  }
}
