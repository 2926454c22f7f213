#include <cstdlib>

#include "log/file_writer.hpp"
#include "log/panic.hpp"
#include "platform/shell/shell.hpp"
#include "shell/startup.hpp"

int main() {
  dl::platform::block_exit_signals();
  dl::log::set_thread_name("main");
  try {
    const int code = dl::shell::run_application(dl::platform::make_headless_shell());
    dl::log::flush_process_log(std::chrono::seconds(2));
    std::_Exit(code);  // the log writer's guard stays held, as it is for the whole run
  } catch (...) {
    dl::log::report_current_panic();
    dl::log::flush_process_log(std::chrono::seconds(2));
    std::_Exit(101);
  }
}
