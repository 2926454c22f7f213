#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "base/app_handle.hpp"
#include "base/app_info.hpp"
#include "base/paths.hpp"
#include "commands/dispatcher.hpp"
#include "commands/library_cell.hpp"
#include "commands/window_handlers.hpp"
#include "library/db.hpp"
#include "log/file_writer.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"
#include "log/subscriber.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"
#include "shell/app_state.hpp"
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

// The icon cache answers icon requests once the library serves them.
runtime::Task<void> no_icon_cache(std::string, platform::IconRequest::Send respond) {
  respond(404, "text/plain; charset=utf-8", "icon cache not available");
  co_return;
}

Result<void, std::string> app_startup(const std::shared_ptr<AppHandle>& handle,
                                      const AppContext& context, commands::Dispatcher& dispatcher,
                                      const std::shared_ptr<AppState>& state) {
  set_app_handle(handle);
  dispatcher.manage(state);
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

  // The asynchronous runtime that task commands run on.
  auto runtime = runtime::Runtime::start();
  if (!runtime) dl::panic("failed to start the async runtime");
  runtime::Executor executor = (*runtime)->executor();

  auto state = std::make_shared<AppState>();
  state->app_data_dir = data_dir();
  state->hide_to_tray_flag = runtime::make_atomic(false);
  state->mic_preview = runtime::make_locked<std::shared_ptr<recorder::MicPreview>>(nullptr);
  state->mic_monitor = runtime::make_locked<std::shared_ptr<recorder::MicMonitor>>(nullptr);
  auto library = commands::open_library_cell(state->app_data_dir / "library.db");
  if (library) {
    state->db = std::move(*library);
  } else {
    DL_ERROR(kTarget, "library: cannot open {}: {}", (state->app_data_dir / "library.db").string(),
             library.error());
  }
  commands::Dispatcher dispatcher(executor);

  // 8. to 10. Build the application on the shell and run its loop.
  platform::AppSetup setup;
  setup.setup = [&](const std::shared_ptr<AppHandle>& handle) {
    return app_startup(handle, context, dispatcher, state);
  };
  setup.invoke = [&dispatcher](platform::InvokeRequest& request) {
    return dispatcher.invoke_handler(request);
  };
  platform::Shell* shell_ptr = shell.get();
  setup.window_event = [shell_ptr, state](platform::WindowEvent& event) {
    commands::WindowHandlerDeps deps{
        state, nullptr, [shell_ptr](int code) { shell_ptr->exit(code); }, shell_ptr->handle()};
    commands::on_window_event(event, deps);
  };
  setup.icon = [executor](platform::IconRequest request) {
    commands::icon_scheme_handler(std::move(request), executor, &no_icon_cache);
  };
  const int code = shell->run(std::move(setup));
  // Tasks stop before the shell that carries their answers goes away.
  (*runtime)->shutdown();
  return code;
}

}  // namespace dl::shell
