#include "records/selection.hpp"

#include <system_error>

#include "base/ascii.hpp"
#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "records/restore.hpp"

namespace dl::records {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A folder as its root flag and its non-empty components, "/" and "\\" alike.
std::pair<bool, std::vector<std::string_view>> folder_components(std::string_view text) {
  std::pair<bool, std::vector<std::string_view>> out{!text.empty() && is_separator(text[0]), {}};
  std::size_t begin = 0;
  for (std::size_t idx = 0; idx <= text.size(); ++idx) {
    if (idx == text.size() || is_separator(text[idx])) {
      if (idx > begin) out.second.push_back(text.substr(begin, idx - begin));
      begin = idx + 1;
    }
  }
  return out;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string& ta = a.native();
  const std::string& tb = b.native();
  if (ta == tb) return true;
  return folder_components(ta) == folder_components(tb);
}

bool starts_with_https(std::string_view link) {
  static constexpr std::string_view kScheme = "https://";
  return link.size() >= kScheme.size() && ascii_iequals(link.substr(0, kScheme.size()), kScheme);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace

bool keep_crash_log_line(std::string_view line, std::int64_t cutoff_ms) {
  while (std::size_t n = space_at(line)) line.remove_prefix(n);
  std::size_t end = 0;
  while (end < line.size() && space_at(line.substr(end)) == 0) ++end;
  if (end == 0) return false;
  auto at = parse_rfc3339_ms(line.substr(0, end));
  return at && *at >= cutoff_ms;
}

bool keep_event_log_entry(std::string_view entry) {
  return ascii_lower(entry).find("dusklanterns") != std::string::npos;
}

std::optional<std::int64_t> lookup_cleanup_file(
    const std::optional<std::filesystem::path>& path,
    const std::map<std::string, std::int64_t, std::less<>>& by_stem) {
  if (!path) return std::nullopt;
  const std::string name = path->filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  auto found = by_stem.find(stem);
  if (found == by_stem.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> recent_crash_files(
    const std::vector<std::pair<std::chrono::system_clock::time_point, std::filesystem::path>>&
        files,
    std::chrono::system_clock::time_point cutoff) {
  std::vector<std::string> kept;
  for (const auto& [time, path] : files) {
    if (time >= cutoff) kept.push_back(path.string());
  }
  return kept;
}

bool keep_addon_install(const config::GameInstall& install,
                        const std::optional<std::filesystem::path>& log_dir) {
  if (!log_dir) {
    return install.version == "retail" || install.version == "ptr" || install.version == "beta";
  }
  return same_folder(install.log_dir, *log_dir);
}

std::optional<LibraryRecording> load_old_format_row(CandidateSource& source, std::string_view id) {
  return source.full_row(id);
}

std::vector<LibraryRecording> conversion_candidates(
    CandidateSource& source,
    const std::vector<std::pair<std::string, std::filesystem::path>>& recordings) {
  std::vector<LibraryRecording> rows;
  for (const auto& [id, video] : recordings) {
    const std::optional<LogSpanRef> span = source.log_span(id);
    if (!source.analysis_needed(video, span)) continue;
    auto row = load_old_format_row(source, id);
    if (!row) continue;
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<BackfillCandidate> backfill_candidates(CandidateSource& source,
                                                   const std::vector<std::string>& ids) {
  std::vector<BackfillCandidate> kept;
  for (const std::string& id : ids) {
    auto row = source.full_row(id);
    if (!row) continue;
    auto span = source.log_span(id);
    if (!span) continue;
    if (!row->file_path) continue;
    const std::filesystem::path video(*row->file_path);
    if (!is_file(video) || source.analysis_files_exist(video)) continue;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(span->log_path, ec);
    if (ec || static_cast<std::int64_t>(size) < span->log_end) continue;
    kept.push_back(BackfillCandidate{std::move(*row), std::move(*span)});
  }
  return kept;
}

std::vector<InterruptRecord> clip_interrupts(const std::vector<InterruptRecord>& interrupts,
                                             std::uint32_t first_s, std::uint32_t last_s,
                                             std::uint32_t start_s) {
  std::vector<InterruptRecord> kept;
  for (const InterruptRecord& interrupt : interrupts) {
    if (interrupt.time < first_s || interrupt.time > last_s) continue;
    InterruptRecord moved = interrupt;
    moved.time = interrupt.time >= start_s ? interrupt.time - start_s : 0;
    kept.push_back(std::move(moved));
  }
  return kept;
}

std::optional<std::string> keep_https_playback_url(std::string_view link) {
  const std::string_view trimmed = trim_spaces(link);
  if (trimmed.size() > 8 && starts_with_https(trimmed)) return std::string(trimmed);
  DL_WARN("dusklanterns::cloud", "ignoring a playback URL that is not https");
  return std::nullopt;
}

std::vector<TrackDownload> https_track_links(std::vector<TrackDownload> tracks) {
  for (TrackDownload& track : tracks) {
    if (track.url) track.url = keep_https_playback_url(*track.url);
  }
  return tracks;
}

std::vector<PlayerRow> analysis_players(const std::vector<MetaActor>& actors) {
  std::vector<PlayerRow> players;
  for (const MetaActor& actor : actors) {
    if (actor.unit_type != "player") continue;
    PlayerRow row;
    row.name = actor.name.substr(0, actor.name.find('-'));
    row.class_name = actor.class_name;
    row.spec = actor.spec;
    row.ilvl = actor.ilvl;
    players.push_back(std::move(row));
  }
  return players;
}

std::vector<TimelineSpan> phase_spans(const std::vector<TimelineSpan>& spans) {
  std::vector<TimelineSpan> phases;
  for (const TimelineSpan& span : spans) {
    if (span.kind == "phase") phases.push_back(span);
  }
  return phases;
}

}  // namespace dl::records
