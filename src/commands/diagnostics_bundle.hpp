// The diagnostics report that the support upload sends: the application's
// full report of the data folder, replaceable for tests.
#pragma once

#include <functional>
#include <string>

#include "base/result.hpp"
#include "lifecycle/diagnostics.hpp"

namespace dl::commands {

using DiagnosticsBundle = lifecycle::DiagnosticsBundle;

// An empty function restores the full report of the data folder.
using DiagnosticsBuilder = std::function<Result<DiagnosticsBundle, std::string>()>;
void set_diagnostics_builder(DiagnosticsBuilder builder);
Result<DiagnosticsBundle, std::string> build_diagnostics_bundle();

}  // namespace dl::commands
