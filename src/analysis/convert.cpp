#include "analysis/convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <istream>
#include <mutex>
#include <streambuf>

#include "analysis/detail/files.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "combatlog/file_reader.hpp"
#include "log/log.hpp"
#include "wcl-parser/output.hpp"
#include "wcl-parser/parser.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

std::string_view failure_code(FailureKind kind) {
  switch (kind) {
    case FailureKind::LogMissing:
      return "log_missing";
    case FailureKind::StartMissing:
      return "start_missing";
    case FailureKind::Mismatch:
      return "mismatch";
    case FailureKind::ParseError:
      return "parse_error";
  }
  return "parse_error";
}

std::string_view progress_step_name(ProgressStep step) {
  switch (step) {
    case ProgressStep::Found:
      return "found";
    case ProgressStep::Read:
      return "read";
    case ProgressStep::Parsed:
      return "parsed";
    case ProgressStep::Saved:
      return "saved";
  }
  return "found";
}

namespace detail {

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly `length` bytes at `offset`. Err: the system's error text, or
// "failed to fill whole buffer" at an early end of file.
Result<std::string, std::string> read_exact_at(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    if (n == 0) return Err(std::string("failed to fill whole buffer"));
    done += static_cast<size_t>(n);
  }
  return out;
}

std::uint64_t fd_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The fight the package is made of: the longest (no end: 0), the last among
// equals. REQUIRES: fights not empty.
const wcl::WclFight& choose_fight(const std::vector<wcl::WclFight>& fights) {
  const wcl::WclFight* best = &fights.front();
  auto length = [](const wcl::WclFight& f) { return f.end_ms ? *f.end_ms - f.start_ms : 0; };
  for (const wcl::WclFight& fight : fights) {
    if (length(fight) >= length(*best)) best = &fight;
  }
  return *best;
}

// A gzip-decompressing stream buffer over an open gzFile.
class GzBuf final : public std::streambuf {
 public:
  explicit GzBuf(gzFile file) : file_(file) { gzbuffer(file_, 32 * 1024); }
  ~GzBuf() override { gzclose(file_); }
  GzBuf(const GzBuf&) = delete;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const int n = gzread(file_, buffer_, sizeof buffer_);
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  gzFile file_;
  char buffer_[64 * 1024];
};

}  // namespace detail

namespace {

using detail::Fd;

ConversionFailure failure(std::string message, FailureKind kind) {
  return ConversionFailure{std::move(message), kind};
}

void report(const Progress& progress, ProgressStep step, std::uint64_t bytes = 0) {
  if (progress) progress(step, bytes);
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  return detail::file_length(path).value_or(0);
}

std::mutex& conversion_lock() {
  static std::mutex lock;
  return lock;
}
std::mutex& rebuild_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

ConversionResult extract_log_slice(const Recording& recording, const LogSpan& span,
                                   const Progress& progress) {
  if (!recording.file_path) return Err(failure("Aufnahme ohne Datei", FailureKind::ParseError));
  const fs::path video = *recording.file_path;
  const std::string& log_path = span.log_path;
  Fd file(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    const int error = errno;
    return Err(failure("Logdatei " +
                           std::string(error == ENOENT ? "nicht gefunden" : "nicht lesbar") + ": " +
                           log_path + " (" + detail::os_error_text(error) + ")",
                       FailureKind::LogMissing));
  }
  report(progress, ProgressStep::Found);
  const std::uint64_t start = static_cast<std::uint64_t>(span.log_start);
  const std::uint64_t end = static_cast<std::uint64_t>(span.log_end);
  const std::uint64_t pre = static_cast<std::uint64_t>(span.log_pre);
  const std::uint64_t length = detail::fd_length(file.fd);
  if (length < end) {
    return Err(failure("Logdatei " + log_path + " ist kuerzer als der Bereich (" +
                           std::to_string(length) + " < " + std::to_string(end) + ")",
                       FailureKind::Mismatch));
  }
  const std::uint64_t read_from = std::min(pre, start);
  auto unreadable = [&](const std::string& error) {
    return Err(
        failure("Logdatei " + log_path + " nicht lesbar: " + error, FailureKind::LogMissing));
  };

  // The first line, within the file's first 4,096 bytes.
  std::string output;
  {
    auto head = detail::read_exact_at(file.fd, 0, std::min<std::uint64_t>(4096, length));
    if (!head) return unreadable(head.error());
    std::string_view line = *head;
    const size_t newline = line.find('\n');
    if (newline != std::string_view::npos) line = line.substr(0, newline + 1);
    if (!is_valid_utf8(line)) return unreadable(detail::kNotUtf8Text);
    if (read_from > 0 && line.find("COMBAT_LOG_VERSION") != std::string_view::npos) {
      line = trim_ascii_end(line, "\r\n");
      output.append(line);
      output.push_back('\n');
    }
  }
  auto range = detail::read_exact_at(file.fd, read_from, end - read_from);
  if (!range) return unreadable(range.error());

  {
    std::string_view start_line = std::string_view(*range).substr(start - read_from);
    const size_t newline = start_line.find('\n');
    if (newline != std::string_view::npos) start_line = start_line.substr(0, newline);
    const std::string text = utf8_lossy(start_line);
    bool marked = false;
    for (const char* marker :
         {"ENCOUNTER_START", "CHALLENGE_MODE_START", "ARENA_MATCH_START", "ZONE_CHANGE"}) {
      if (text.find(marker) != std::string::npos) {
        marked = true;
        break;
      }
    }
    if (!marked) {
      return Err(failure("Logdatei " + log_path +
                             " passt nicht mehr zur Aufnahme: der Bereich beginnt nicht mit einem "
                             "Kampf",
                         FailureKind::Mismatch));
    }
  }
  report(progress, ProgressStep::Read, range->size());
  output.append(*range);
  range->clear();
  range->shrink_to_fit();

  const wcl::WclParser state = wcl::wcl_event_record_writer(output, recording.id);
  report(progress, ProgressStep::Parsed);
  const std::string bounds = std::to_string(start) + ".." + std::to_string(end);
  if (state.fights.empty()) {
    return Err(failure("im Log-Bereich " + bounds + " liess sich kein Kampf dekodieren",
                       FailureKind::ParseError));
  }
  const wcl::WclFight& fight = detail::choose_fight(state.fights);
  if (recording.encounter_id && fight.encounter_id &&
      *recording.encounter_id != static_cast<std::int64_t>(*fight.encounter_id)) {
    return Err(
        failure("im Log-Bereich " + bounds + " steht ein anderer Kampf", FailureKind::Mismatch));
  }
  auto tables = wcl::parse_log_slice(state, {fight.fight_id});
  if (!tables) return Err(failure("Export: " + tables.error().display(), FailureKind::ParseError));
  std::string meta =
      set_meta_advanced_logging(std::move(tables->second), recording.advanced_logging);
  AnalysisPaths paths = analysis_paths(video);
  paths.unreadable_stamps = state.unreadable_stamps;
  forget_cached_analysis(video);
  if (auto written = write_analysis_package(paths, tables->first, meta); !written) {
    return Err(failure(written.error(), FailureKind::ParseError));
  }
  if (state.unreadable_stamps > 0)
    DL_WARN(kAnalysisTarget, "analysis: {}: {} lines with an unreadable time stamp", recording.id,
            state.unreadable_stamps);
  report(progress, ProgressStep::Saved);
  DL_INFO(kAnalysisTarget, "analysis: {} from the log span {}..{} → {} bytes parquet", recording.id,
          start, end, file_size_or_zero(paths.events));
  return paths;
}

Result<AnalysisPaths, library::BackendError> build_package_from_saved_slice(
    const Recording& recording) {
  using library::BackendError;
  if (!recording.file_path) return Err(BackendError::backend("Aufnahme ohne Datei"));
  const fs::path video = *recording.file_path;
  const fs::path slice = saved_slice_path(video);
  if (!detail::is_regular_file(slice)) {
    return Err(BackendError::backend("kein aufgehobener Log-Ausschnitt: " + slice.string()));
  }
  const int fd = ::open(slice.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Err(BackendError::backend(slice.string() + ": " + detail::os_error_text(errno)));
  gzFile gz = gzdopen(fd, "rb");
  if (gz == nullptr) {
    const int error = errno;
    ::close(fd);
    return Err(BackendError::backend(slice.string() + ": " + detail::os_error_text(error)));
  }
  wcl::WclParser state;
  {
    detail::GzBuf buffer(gz);
    std::istream lines(&buffer);
    state = wcl::wcl_event_record_writer(lines, recording.id);
  }
  if (state.fights.empty())
    return Err(BackendError::backend("im Log-Ausschnitt steckt kein Kampf"));
  const wcl::WclFight& fight = detail::choose_fight(state.fights);
  auto tables = wcl::parse_log_slice(state, {fight.fight_id});
  if (!tables) return Err(BackendError::backend("Export: " + tables.error().display()));
  std::string meta =
      set_meta_advanced_logging(std::move(tables->second), recording.advanced_logging);
  AnalysisPaths paths = analysis_paths(video);
  paths.unreadable_stamps = state.unreadable_stamps;
  if (auto written = write_analysis_package(paths, tables->first, meta); !written) {
    return Err(BackendError::backend(written.error()));
  }
  if (state.unreadable_stamps > 0)
    DL_WARN(kAnalysisTarget, "analysis: {}: {} lines with an unreadable time stamp", recording.id,
            state.unreadable_stamps);
  DL_INFO(kAnalysisTarget, "analysis: {} (retroactively, from the slice) → {} bytes parquet",
          recording.id, file_size_or_zero(paths.events));
  return paths;
}

ConversionResult convert_recording_analysis(const Recording& recording,
                                            const std::optional<LogSpan>& span,
                                            const std::vector<fs::path>& log_dirs,
                                            const Progress& progress) {
  // A plain mutex: a failed holder does not keep later conversions out.
  std::lock_guard lock(conversion_lock());
  std::optional<ConversionFailure> first;
  if (span) {
    auto result = extract_log_slice(recording, *span, progress);
    if (result) return result;
    DL_WARN(kAnalysisTarget, "analysis: {} from the log span failed: {}", recording.id,
            result.error().message);
    first = std::move(result).error();
  }
  if (recording.file_path && detail::is_regular_file(saved_slice_path(*recording.file_path))) {
    report(progress, ProgressStep::Found);
    auto result = build_package_from_saved_slice(recording);
    if (result) {
      report(progress, ProgressStep::Saved);
      return std::move(*result);
    }
    const std::string shown = result.error().text();
    DL_WARN(kAnalysisTarget, "analysis: {} from the slice failed: {}", recording.id, shown);
    if (!first) first = failure(shown, FailureKind::ParseError);
  }
  ConversionFailure latest;
  const std::optional<fs::path> newest = combatlog::newest_combat_log_file(log_dirs);
  if (!newest) {
    latest = failure("keine Logdatei in den eingerichteten Ordnern", FailureKind::LogMissing);
  } else {
    report(progress, ProgressStep::Found);
    auto result = find_fight_in_log(recording, *newest);
    if (result) return std::move(*result);
    latest = failure(result.error().text(), FailureKind::StartMissing);
  }
  DL_WARN(kAnalysisTarget, "analysis: {} by searching the log failed: {}", recording.id,
          latest.message);
  return Err(first ? std::move(*first) : std::move(latest));
}

void rebuild_stale_package(const Recording& recording) {
  std::lock_guard lock(rebuild_lock());
  if (!recording.file_path || !analysis_files_exist(*recording.file_path)) return;
  if (package_is_current(read_package_version(*recording.file_path))) return;
  auto result = build_package_from_saved_slice(recording);
  if (result) {
    forget_cached_analysis(*recording.file_path);
    DL_INFO(kAnalysisTarget, "analysis: {} rebuilt, package predated the parser", recording.id);
  } else {
    DL_WARN(kAnalysisTarget, "analysis: {} stale package kept: {}", recording.id,
            result.error().text());
  }
}

}  // namespace dl::analysis
