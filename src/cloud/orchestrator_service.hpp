// The orchestrator's service port on the real client: the heartbeat, the
// encounter database fetch and the span push, and the heartbeat task bound to
// it. A module of its own (dl_cloud_service), so that the client does not
// depend on the orchestrator.
#pragma once

#include <filesystem>
#include <memory>

#include "orchestrator/service_port.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::cloud {

// The port for the process; its requests time out on `clock`.
std::unique_ptr<orchestrator::ServicePort> make_service_port(
    runtime::Clock& clock = runtime::system_clock());

// The process's port on the system clock (made on first use, kept until exit).
orchestrator::ServicePort& service_port();

// Never returns: the 45 s heartbeat (orchestrator::run_heartbeat) on
// service_port(), reading the settings at `settings_path`.
runtime::Task<void> run_heartbeat(runtime::Runtime& runtime, std::filesystem::path settings_path);

}  // namespace dl::cloud
