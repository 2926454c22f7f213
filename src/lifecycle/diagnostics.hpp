// The diagnostics report: one text of the machine's facts, the settings with
// secrets masked, the recent crash records and the end of the newest log
// file, gzip-compressed in memory as "diagnostics.log.gz". Missing inputs
// are reported inside the text; only the compression can fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dl::lifecycle {

struct DiagnosticsBundle {
  std::string bytes;  // gzip stream
  std::string file_name = "diagnostics.log.gz";
};

struct DiagnosticsFacts {
  std::string os;                 // the version text
  std::optional<std::string> gpu;  // none: "unknown"
  unsigned cpu_cores = 0;
};
// This machine's facts.
DiagnosticsFacts machine_facts();

// A settings line with a key holding "token", "secret" or "password" (any
// case) becomes `{indent}{key} = "***"`; other lines pass unchanged.
std::string redact_secret_keys(std::string_view line);
// The crash section of `logs_dir`/crash: the three newest previous-session
// reports, the last 10 crash lines, the crash texts; "(keine)\n" when empty.
std::string collect_crash_section(const std::filesystem::path& logs_dir);
bool is_app_log_file(const std::filesystem::path& entry);

// The uncompressed report of `data_dir`.
std::string diagnostics_text(const std::filesystem::path& data_dir, const DiagnosticsFacts& facts);
// A report text compressed; Err "gzip diagnostics: {}" / "gzip finish: {}".
Result<DiagnosticsBundle, std::string> gzip_report(const std::string& text);
// The report of `data_dir` compressed.
Result<DiagnosticsBundle, std::string> build_diagnostics_bundle(
    const std::filesystem::path& data_dir);
Result<DiagnosticsBundle, std::string> build_diagnostics_bundle(
    const std::filesystem::path& data_dir, const DiagnosticsFacts& facts);

}  // namespace dl::lifecycle
