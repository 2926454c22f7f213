/*
 * Grabs one frame of a video with an external FFmpeg process and stores it as a JPEG beside the
 * video. The worker thread calls the function that picks the time, runs the grab, repeats it near
 * the start if the first try fails, and checks the size of the result. Errors travel back as
 * values up to the worker, which only logs them, so a missing thumbnail does not affect the
 * recording.
 */
#include "library/thumbnail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/debug_text.hpp"
#include "base/utf8.hpp"
#include "library/ffmpeg.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "dusklanterns::thumbnail";
constexpr int kMaxWidth = 1280;

// A path as the log shows texts: quoted, escaped, invalid UTF-8 replaced.
std::string quoted(const std::string& text) { return debug_quoted(utf8_lossy(text)); }

std::string exit_status_text(const ProcessResult& run) {
  if (run.signaled) return fmt::format("signal: {}", run.exit_code);
  const auto code = static_cast<std::uint32_t>(run.exit_code);
  // Codes with the top bit set are shown in hex, where they are easier to recognise than as large
  // decimals: -1 becomes 0xffffffff.
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace

double thumbnail_grab_time(std::optional<std::int64_t> lead_in_ms,
                           std::optional<std::uint64_t> duration_s) {
  // Aims 8 s past the lead-in. A lead-in of 2000 ms wishes for 10 s; a duration of 5 s then lowers
  // it to 3.5 s. The inner max keeps the upper limit at 0.5 s for clips shorter than 2 s, where
  // duration - 1.5 would drop below that or turn negative.
  const double wished = 8.0 + (lead_in_ms ? static_cast<double>(*lead_in_ms) / 1000.0 : 0.0);
  double t = std::max(wished, 0.5);
  if (duration_s) t = std::min(t, std::max(static_cast<double>(*duration_s) - 1.5, 0.5));
  return t;
}

Result<void, BackendError> make_thumbnail(const fs::path& video_path, const fs::path& thumb_path,
                                          double at_s, const fs::path& ffmpeg) {
  fs::path exe = ffmpeg;
  if (exe.empty()) {
    auto found = find_ffmpeg();
    if (!found) return Err(std::move(found).error());
    exe = *found;
  }
  // -ss stands before -i so that FFmpeg seeks in the input instead of decoding everything up to
  // that point. -y keeps it from asking about an existing thumbnail.
  const std::vector<std::string> args = {"-y",
                                         "-ss",
                                         ffmpeg_seconds(at_s),
                                         "-i",
                                         ffmpeg_file_arg(video_path),
                                         "-frames:v",
                                         "1",
                                         "-q:v",
                                         "3",
                                         "-vf",
                                         fmt::format("scale='min({},iw)':-2", kMaxWidth),
                                         ffmpeg_file_arg(thumb_path)};
  auto run = run_process(exe, args);
  if (!run) return Err(BackendError::backend("ffmpeg spawn: " + run.error().message()));
  if (run->signaled || run->exit_code != 0) {
    return Err(
        BackendError::backend(fmt::format("ffmpeg exit {}: {}", exit_status_text(*run),
                                          stderr_digest(run->err, 3, DigestOrder::NewestFirst))));
  }
  std::error_code ec;
  // FFmpeg can exit with 0 without writing a frame, for instance when the seek lands past the end,
  // so the exit code alone is not enough.
  if (!fs::exists(thumb_path, ec)) {
    return Err(BackendError::backend("ffmpeg produced no output file"));
  }
  return Ok();
}

Result<fs::path, BackendError> thumbnail_at_time(const std::string& video_path,
                                                 std::optional<std::int64_t> lead_in_ms,
                                                 std::optional<std::uint64_t> duration_s,
                                                 const fs::path& ffmpeg) {
  std::error_code ec;
  if (!fs::exists(video_path, ec)) {
    return Err(BackendError::backend("no video at " + quoted(video_path)));
  }
  const fs::path thumb = video_path + ".thumb.jpg";
  const double t = thumbnail_grab_time(lead_in_ms, duration_s);
  auto grabbed = make_thumbnail(video_path, thumb, t, ffmpeg);
  if (!grabbed) {
    // At 1 s or less the grab was already close to the start, and a second try at 0.5 s would
    // hardly differ.
    if (t <= 1.0) return Err(std::move(grabbed).error());
    DL_DEBUG(kTarget, "thumbnail: seek {:.1f}s produced nothing ({}) — retrying at 0.5s", t,
             grabbed.error().text());
    auto retry = make_thumbnail(video_path, thumb, 0.5, ffmpeg);
    if (!retry) return Err(std::move(retry).error());
  }
  const auto size = fs::file_size(thumb, ec);
  if (!ec && size > 0) {
    DL_INFO(kTarget, "thumbnail: {} ({} bytes, t={:.1f}s)", quoted(thumb.string()), size, t);
    return thumb;
  }
  // Removed so that an empty file is not taken for a finished thumbnail later.
  fs::remove(thumb, ec);
  return Err(BackendError::backend("ffmpeg wrote an empty thumbnail"));
}

void spawn_thumbnail_worker(std::string video_path, std::optional<std::int64_t> lead_in_ms,
                            std::optional<std::uint64_t> duration_s) {
  // The path is moved into the closure because the detached thread outlives this call.
  std::thread([video_path = std::move(video_path), lead_in_ms, duration_s] {
    try {
      auto made = thumbnail_at_time(video_path, lead_in_ms, duration_s);
      if (!made) {
        DL_WARN(kTarget, "thumbnail generation failed (non-fatal) for {}: {}", quoted(video_path),
                made.error().text());
      }
    } catch (...) {
      // An exception that left the thread function would end the whole program through
      // std::terminate.
      log::report_current_panic();
    }
  }).detach();
}

}  // namespace dl::library
