/*
 * Builds one text report about a machine and its data folder, then compresses it in memory.
 * diagnostics_text joins the passed-in facts, the settings, the crash records and the end of the
 * newest log, and gzip_report turns that text into the bundle. The settings go through two stages:
 * values located by the config parser are replaced first, then every line passes through
 * redact_secret_keys, which is the only stage left when the text does not parse. An input that
 * cannot be read becomes a notice or is left out, so the report still gets built.
 */
#include "lifecycle/diagnostics.hpp"

#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/app_info.hpp"
#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "config/secret_spans.hpp"
#include "platform/display/display.hpp"
#include "platform/system/system.hpp"
#include "lifecycle/crash.hpp"

namespace dl::lifecycle {
namespace {

namespace fs = std::filesystem;
// 819,200 bytes. The log heading in diagnostics_text says "800 KB" as fixed text, so change both
// together.
constexpr std::size_t kLogTailBytes = 800 * 1024;

// `error` is written only on failure, with the system's message for the errno-style code from
// read_whole_file.
std::optional<std::string> read_bytes(const fs::path& path, std::string* error = nullptr) {
  int code = 0;
  std::optional<std::string> bytes = read_whole_file(path, &code);
  if (!bytes && error) *error = std::error_code(code, std::generic_category()).message();
  return bytes;
}

// The settings text with every value of a secret key replaced by "***", as
// the parsed document places them (multi-line strings, quoted and escaped key
// names, inline tables); nothing when the text does not parse.
std::optional<std::string> mask_secret_values(std::string_view text) {
  const auto spans = config::secret_value_spans(text);
  // No spans means the text did not parse. settings_block then works line by line instead.
  if (!spans) return std::nullopt;
  std::string out;
  // `done` is the offset just past the last masked value. The spans must come in ascending order
  // without overlap, or the unsigned `span.offset - done` would wrap. With a span at offset 8 of
  // size 5, bytes 0 to 7 are copied, the mask is added and copying resumes at 13.
  std::size_t done = 0;
  for (const config::TextSpan& span : *spans) {
    out.append(text.substr(done, span.offset - done));
    out += "\"***\"";
    done = span.offset + span.size;
  }
  out.append(text.substr(done));
  return out;
}

// Whether `text` opens a multi-line string that it does not close.
std::optional<std::string_view> open_multiline_delimiter(std::string_view text) {
  for (std::string_view delimiter : {std::string_view("\"\"\""), std::string_view("'''")}) {
    std::size_t count = 0;
    for (std::size_t at = text.find(delimiter); at != std::string_view::npos;
         at = text.find(delimiter, at + delimiter.size())) {
      // Occurrences are counted without overlap. An odd count means the last one is still open:
      // `"""a` counts 1 and is open, `"""a"""` counts 2 and is closed.
      ++count;
    }
    if (count % 2 == 1) return delimiter;
  }
  return std::nullopt;
}

std::string settings_block(const fs::path& data_dir) {
  std::string error;
  const auto text = read_bytes(data_dir / "config.toml", &error);
  if (!text) return "(could not read config.toml: " + error + ")\n";
  // Text that is not UTF-8 is replaced by this notice, so none of its bytes reach the report.
  if (!is_valid_utf8(*text)) return "(could not read config.toml: stream did not contain valid UTF-8)\n";
  const std::optional<std::string> masked = mask_secret_values(*text);
  std::string out;
  const auto lines = split_lines(masked ? *masked : *text);
  // Unparsable text: the lines of a secret's multi-line value are left out.
  std::string_view skip_until;  // empty: no multi-line value is open
  bool first = true;
  for (const std::string_view line : lines) {
    if (!skip_until.empty()) {
      // The line holding the closing delimiter is dropped too, with whatever follows the delimiter
      // on it.
      if (line.find(skip_until) != std::string_view::npos) skip_until = {};
      continue;
    }
    // The newline goes before each shown line except the first, so skipped lines leave no blank
    // lines behind.
    if (!first) out += '\n';
    first = false;
    std::string shown = redact_secret_keys(line);
    // A changed line is the sign that its key was a secret one. This matters only for unparsed
    // text, where the value may run on over the next lines.
    if (!masked && shown != line) {
      const std::size_t equals = line.find('=');
      if (equals != std::string_view::npos) {
        // The search starts at the equals sign so that quotes in the key are not counted.
        skip_until = open_multiline_delimiter(line.substr(equals)).value_or(std::string_view());
      }
    }
    out += shown;
  }
  return out;
}

std::string log_tail(const fs::path& logs_dir) {
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::error_code ec;
  // A missing or unreadable folder sets `ec` and ends the loop. What was found before an error
  // still counts.
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_app_log_file(it->path())) continue;
    std::error_code time_error;
    const auto written = it->last_write_time(time_error);
    // A file whose time cannot be read, for example because it was just deleted, is passed over.
    if (time_error) continue;
    if (!newest || written >= newest_time) {
      newest = it->path();
      newest_time = written;
    }
  }
  if (!newest) return "(no log files found)\n";
  std::string error;
  const auto bytes = read_bytes(*newest, &error);
  if (!bytes) return "(could not read " + newest->string() + ": " + error + ")\n";
  const std::size_t keep = std::min(bytes->size(), kLogTailBytes);
  // The cut is made by byte count, so it can fall inside a line or a multi-byte character;
  // utf8_lossy handles such a broken start. A log of 1,000,000 bytes is shown from byte 180,800.
  return utf8_lossy(std::string_view(*bytes).substr(bytes->size() - keep));
}

}  // namespace

DiagnosticsFacts machine_facts() {
  DiagnosticsFacts facts;
  facts.os = platform::system::windows_version();
  facts.gpu = platform::display::describe_gpu_adapters();
  // The standard library returns 0 here when it cannot tell the number.
  facts.cpu_cores = std::thread::hardware_concurrency();
  return facts;
}

std::string redact_secret_keys(std::string_view line) {
  // Without an equals sign the whole line counts as the key. The words match anywhere in it, so
  // `tokenizer = 3` is masked as well.
  const std::string_view key = trim_ascii(line.substr(0, line.find('=')));
  const std::string lower = ascii_lower(key);
  if (lower.find("token") == std::string::npos && lower.find("secret") == std::string::npos &&
      lower.find("password") == std::string::npos) {
    return std::string(line);
  }
  std::size_t indent = 0;
  while (indent < line.size() && is_ascii_space(line[indent])) ++indent;
  // The line is rebuilt from indent and key alone, so a trailing comment after the value is lost
  // with it.
  return std::string(line.substr(0, indent)) + std::string(key) + " = \"***\"";
}

bool is_app_log_file(const fs::path& entry) {
  // A prefix test, so both "app.log" and the dated "app.log.2026-12-13" match.
  return utf8_lossy(entry.filename().native()).starts_with("app.log");
}

std::string collect_crash_section(const fs::path& logs_dir) {
  const fs::path crash_dir = logs_dir / "crash";
  std::string out;
  std::vector<fs::path> sessions;
  std::error_code ec;
  for (fs::directory_iterator it(crash_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (utf8_lossy(it->path().filename().native()).starts_with("last-session-")) {
      sessions.push_back(it->path());
    }
  }
  // Sorting by path puts the oldest first only as long as the start time in the names sorts as
  // text.
  std::sort(sessions.begin(), sessions.end());
  // With five reports `first` is 2, and the loop below emits indexes 4, 3 and 2, newest first.
  const std::size_t first = sessions.size() > 3 ? sessions.size() - 3 : 0;
  for (std::size_t i = sessions.size(); i > first; --i) {
    const fs::path& session = sessions[i - 1];
    out += "-- " + utf8_lossy(session.filename().native()) + " --\n";
    // A report that cannot be read still leaves its heading in the text.
    if (const auto text = read_bytes(session)) out += *text;
  }
  if (const auto crashes = read_bytes(crash_dir / "crashes.txt")) {
    out += "-- crashes.txt --\n";
    const auto lines = split_lines(*crashes);
    // With 25 lines this starts at index 15. The lines keep the order of the file.
    const std::size_t from = lines.size() > 10 ? lines.size() - 10 : 0;
    for (std::size_t i = from; i < lines.size(); ++i) out += std::string(lines[i]) + "\n";
  }
  // Dumps are listed by path only; their contents are not copied into the report.
  for (const CrashDump& dump : list_crash_dumps(crash_dir)) {
    out += "dump: " + dump.path.string() + "\n";
  }
  return out.empty() ? "(keine)\n" : out;
}

std::string diagnostics_text(const fs::path& data_dir, const DiagnosticsFacts& facts) {
  const fs::path logs_dir = data_dir / "logs";
  std::string text = "==== DuskLanterns Diagnostics ====\n";
  text += "app_version: " + std::string(kAppVersion) + "\n";
  text += "os: " + facts.os + "\n";
  text += "gpu: " + facts.gpu.value_or("unknown") + "\n";
  text += "cpu_cores: " + std::to_string(facts.cpu_cores) + "\n";
  text += "\n==== config.toml (secrets redacted) ====\n";
  text += settings_block(data_dir);
  text += "\n==== crashes (logs/crash) ====\n";
  text += collect_crash_section(logs_dir);
  text += "\n==== log (most recent, last 800 KB) ====\n";
  text += log_tail(logs_dir);
  return text;
}

Result<DiagnosticsBundle, std::string> gzip_report(const std::string& text) {
  z_stream stream{};
  // 15 + 16: a gzip header without a name or a time.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err(std::string("gzip diagnostics: ") + (stream.msg ? stream.msg : "init failed"));
  }
  DiagnosticsBundle bundle;
  // deflateBound gives the largest size a single Z_FINISH call can need, so the one deflate call
  // below is expected to end the stream. Any other result is treated as an error.
  bundle.bytes.resize(deflateBound(&stream, text.size()) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(bundle.bytes.data());
  stream.avail_out = static_cast<uInt>(bundle.bytes.size());
  const int finished = deflate(&stream, Z_FINISH);
  if (finished != Z_STREAM_END) {
    const std::string message = stream.msg ? stream.msg : "stream not finished";
    // Once deflateInit2 has succeeded, each way out must release the stream's state with
    // deflateEnd.
    deflateEnd(&stream);
    return Err("gzip finish: " + message);
  }
  // Cuts the oversized buffer down to the bytes deflate really produced.
  bundle.bytes.resize(stream.total_out);
  deflateEnd(&stream);
  return bundle;
}

Result<DiagnosticsBundle, std::string> build_diagnostics_bundle(const fs::path& data_dir,
                                                                const DiagnosticsFacts& facts) {
  return gzip_report(diagnostics_text(data_dir, facts));
}

Result<DiagnosticsBundle, std::string> build_diagnostics_bundle(const fs::path& data_dir) {
  return build_diagnostics_bundle(data_dir, machine_facts());
}

}  // namespace dl::lifecycle
