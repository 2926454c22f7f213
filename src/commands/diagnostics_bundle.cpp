#include "commands/diagnostics_bundle.hpp"

#include <mutex>

#include "base/paths.hpp"

namespace dl::commands {
namespace {

std::mutex g_mutex;
DiagnosticsBuilder g_builder;  // guarded by g_mutex

}  // namespace

void set_diagnostics_builder(DiagnosticsBuilder builder) {
  std::lock_guard lock(g_mutex);
  g_builder = std::move(builder);
}

Result<DiagnosticsBundle, std::string> build_diagnostics_bundle() {
  DiagnosticsBuilder builder;
  {
    std::lock_guard lock(g_mutex);
    builder = g_builder;
  }
  return builder ? builder() : lifecycle::build_diagnostics_bundle(data_dir());
}

}  // namespace dl::commands
