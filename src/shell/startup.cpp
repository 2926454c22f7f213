#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "base/app_handle.hpp"
#include "base/app_info.hpp"
#include "base/paths.hpp"
#include "log/file_writer.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"
#include "log/subscriber.hpp"
#include "runtime/thread.hpp"
#include "shell/context.hpp"

namespace dl::shell {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr std::string_view kTarget = "dusklanterns";

// Builds the context on a thread of its own with an 8 MiB stack, joined at once.
AppContext context_on_large_stack() {
  std::optional<AppContext> context;
  auto thread = runtime::spawn_thread({.name = "context", .stack_size = kContextStackBytes},
                                      [&context] { context = generate_context(); });
  if (!thread) dl::panic("unable to create thread with 8MiB stack");
  auto joined = thread->join();
  if (!joined || !context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    log::flush_process_log(std::chrono::seconds(2));
    std::_Exit(101);
  }
  return std::move(*context);
}

Result<void, std::string> app_startup(const std::shared_ptr<AppHandle>& handle,
                                      const AppContext& context) {
  set_app_handle(handle);
  DL_INFO(kTarget, "{} {} started, data folder {}", context.product_name, context.version,
          data_dir().string());
  return Ok{};
}

}  // namespace

int run_application(std::unique_ptr<platform::Shell> shell) {
  // 1. Logs folder; a failure shows in the next step.
  const std::filesystem::path logs = logs_dir();
  std::error_code ignored;
  std::filesystem::create_directories(logs, ignored);

  // 2. and 3. The daily log file behind its writer thread.
  auto file = log::RollingFileWriter::open(logs);
  if (!file) dl::panic("failed to set up the log file");
  static log::WriterGuard guard;  // held until the process ends
  auto [writer, writer_guard] = log::NonBlockingWriter::start(std::move(*file));
  guard = std::move(writer_guard);

  // 4. Subscriber.
  auto installed = log::install_global_subscriber(
      log::make_standard_subscriber(stdout, log::console_colour_from_env(), writer));
  if (!installed) dl::panic("failed to set global default subscriber");

  // 5. Panic hook.
  log::install_panic_hook();

  // 6. Application context.
  const AppContext context = context_on_large_stack();

  // 8. to 10. Build the application on the shell and run its loop.
  platform::AppSetup setup;
  setup.setup = [&context](const std::shared_ptr<AppHandle>& handle) {
    return app_startup(handle, context);
  };
  return shell->run(std::move(setup));
}

}  // namespace dl::shell
