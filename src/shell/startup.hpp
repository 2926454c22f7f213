// Process entry: brings the process up in a fixed order (logs folder, log
// file, writer thread, subscriber, panic hook, context thread, shell) and
// hands the main thread to the shell's event loop.
#pragma once

#include <memory>

#include "platform/shell/shell.hpp"

namespace dl::shell {

// Runs the whole start order and the event loop; returns the exit code.
// Start-up failures panic with their fixed messages ("failed to set up the
// log file", "failed to set global default subscriber", "unable to create
// thread with 8MiB stack"); a context that panics ends the process with 101.
// REQUIRES: called once, on the main thread.
int run_application(std::unique_ptr<platform::Shell> shell);

}  // namespace dl::shell
