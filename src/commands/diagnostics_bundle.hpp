// The diagnostics report that the support upload sends: gzip-compressed text
// named "diagnostics.log.gz".
#pragma once

#include <functional>
#include <string>

#include "base/result.hpp"

namespace dl::commands {

struct DiagnosticsBundle {
  std::string gz_bytes;
  std::string file_name = "diagnostics.log.gz";
};

// The report text gzip-compressed; Err "gzip diagnostics: ..." or
// "gzip finish: ..." with the compressor's message.
Result<DiagnosticsBundle, std::string> gzip_diagnostics(const std::string& text);

// Builds the report: the product and version, the system facts and the
// newest application log file. Replaceable for tests; an empty function
// restores this one.
using DiagnosticsBuilder = std::function<Result<DiagnosticsBundle, std::string>()>;
void set_diagnostics_builder(DiagnosticsBuilder builder);
Result<DiagnosticsBundle, std::string> build_diagnostics_bundle();

}  // namespace dl::commands
