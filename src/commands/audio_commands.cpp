// The audio commands: a recording's sidecar tracks and their remix, the
// audio-application and microphone lists, and the microphone level meter and
// monitor.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "commands/audio_tracks.hpp"
#include "commands/call.hpp"
#include "config/config_store.hpp"
#include "json/record.hpp"
#include "library/clip.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "library/process_icons.hpp"
#include "log/log.hpp"
#include "recorder/audio/audio_mic.hpp"
#include "recorder/audio/audio_session.hpp"
#include "records/arguments.hpp"
#include "state/app_state.hpp"

// DL_ARG for task bodies.
#define DL_TASK_ARG(var, type, call, key)                            \
  auto var##_arg = ::dl::commands::arg<type>(call, key);             \
  if (!var##_arg) co_return ::dl::Err(std::move(var##_arg).error()); \
  type var = std::move(*var##_arg)

namespace dl::commands {
namespace {

constexpr const char* kTarget = "dusklanterns::commands";

// Runs `job` on the blocking pool of the runtime the task runs on.
template <typename F>
runtime::Task<Result<std::invoke_result_t<F&>, runtime::JoinError>> blocking(F job) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return job();
  co_return co_await rt->spawn_blocking(std::move(job));
}

// One remix at a time per video: the remix's temporary file is named after it.
std::shared_ptr<std::mutex> remix_lock(const std::filesystem::path& video) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  std::weak_ptr<std::mutex>& slot = locks[video.string()];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

// Writes the mix file through a temporary name; failures are ignored.
void write_mix_file(const std::filesystem::path& video,
                    const std::map<std::string, float>& volumes) {
  auto text = json::write_text(volumes);
  if (!text) return;
  std::filesystem::path path = audio_mix_path(video);
  std::filesystem::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << *text;
    if (!out.flush()) return;
  }
  std::error_code ignored;
  std::filesystem::rename(temp, path, ignored);
  if (ignored) std::filesystem::remove(temp, ignored);
}

// Swaps a new tool into `slot`, stopping the one it replaces.
template <typename Tool>
Result<std::shared_ptr<Tool>, std::string> replace_tool(
    const runtime::Locked<std::shared_ptr<Tool>>& slot) {
  auto tool = std::make_shared<Tool>();
  if (!slot) return Err(std::string("no slot"));
  auto guard = slot->lock();
  if (!guard) return Err(guard.error().text());
  if (**guard) (**guard)->stop();
  **guard = tool;
  return tool;
}

template <typename Tool>
void stop_tool(const runtime::Locked<std::shared_ptr<Tool>>& slot) {
  if (!slot) return;
  auto guard = slot->lock();
  if (!guard) return;
  if (**guard) (**guard)->stop();
  (*guard)->reset();
}

template <typename Body>
void start_detached(Body body) {
  auto thread = runtime::spawn_thread({.name = ""}, std::move(body));
  if (thread) {
    thread->detach();
  } else {
    DL_WARN(kTarget, "microphone tool not started: {}", thread.error().text());
  }
}

}  // namespace

std::filesystem::path audio_mix_path(const std::filesystem::path& video) {
  std::filesystem::path path = video;
  return path.replace_extension("audiomix.json");
}

std::vector<records::AudioTrack> mix_audio_tracks(const std::filesystem::path& video) {
  std::vector<records::AudioTrack> tracks;
  const std::filesystem::path folder = video.parent_path();
  const std::string stem = video.stem().string();
  if (folder.empty() || stem.empty() || !is_valid_utf8(stem)) return tracks;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return tracks;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (name.size() <= stem.size() + 5 || name.compare(0, stem.size(), stem) != 0 ||
        !name.ends_with(".m4a")) {
      continue;
    }
    std::string_view label(name);
    label.remove_prefix(stem.size());
    label.remove_suffix(4);
    while (!label.empty() && label.front() == '.') label.remove_prefix(1);
    if (label.empty()) continue;
    tracks.push_back({std::string(label), utf8_lossy((folder / name).string()), 1.0f});
  }
  std::stable_sort(
      tracks.begin(), tracks.end(),
      [](const records::AudioTrack& a, const records::AudioTrack& b) { return a.label < b.label; });
  const std::optional<std::string> text = read_whole_file(audio_mix_path(video));
  if (!text) return tracks;
  auto volumes = json::from_text<std::map<std::string, float>>(*text);
  if (!volumes) return tracks;
  for (records::AudioTrack& track : tracks) {
    if (auto found = volumes->find(track.label); found != volumes->end()) {
      track.volume = found->second;
    }
  }
  return tracks;
}

runtime::Task<Outcome> get_audio_tracks(Call call, const Row&) {
  DL_TASK_ARG(file_path, std::string, call, "filePath");
  co_return encode(mix_audio_tracks(file_path));
}

runtime::Task<Outcome> remix_audio(Call call, const Row&) {
  DL_TASK_ARG(recording_id, std::string, call, "recordingId");
  DL_TASK_ARG(requested, std::vector<records::MixTrack>, call, "tracks");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  if (!(*state)->db) co_return encode(CommandError::backend("library not open"));

  std::string video;
  {
    auto guard = (*state)->db->lock();
    if (!guard) co_return encode(CommandError::backend("db lock: " + guard.error().text()));
    auto row = library::get_recording_detail_row(**guard, recording_id);
    if (!row) co_return encode(CommandError::backend(row.error().message));
    if (!*row) co_return encode(CommandError::backend("Aufnahme nicht gefunden"));
    video = (*row)->file_path;
  }

  const std::vector<records::AudioTrack> listed = mix_audio_tracks(video);
  std::map<std::string, float> volumes;
  std::vector<records::MixTrack> inputs;
  for (const records::MixTrack& track : requested) {
    auto found = std::find_if(listed.begin(), listed.end(),
                              [&](const records::AudioTrack& t) { return t.path == track.path; });
    if (found == listed.end()) {
      co_return encode(CommandError::backend("track does not belong to this recording"));
    }
    float volume = std::clamp(track.volume, 0.0f, 4.0f);
    volumes[found->label] = volume;
    if (volume > 0.0f) inputs.push_back({track.path, volume});
  }

  auto job = [video, inputs]() {
    auto held = remix_lock(video);
    std::lock_guard lock(*held);
    return library::remix_audio_tracks(video, inputs);
  };
  auto ran = co_await blocking(std::move(job));
  if (!ran)
    co_return encode(CommandError::backend(runtime::join_failure_text("remix task", ran.error())));
  if (!*ran) co_return encode(CommandError::backend(ran->error().message));
  const std::uint64_t size = **ran;
  {
    auto guard = (*state)->db->lock();
    if (guard) (void)library::set_recording_file_size(**guard, recording_id, size);
  }
  write_mix_file(video, volumes);
  DL_INFO(kTarget, "audio remixed → {}", video);
  co_return encode(size);
}

runtime::Task<Outcome> list_audio_apps(Call call, const Row&) {
  DL_TASK_ARG(known, std::optional<std::vector<std::string>>, call, "known");
  std::vector<std::filesystem::path> game_folders;
  if (call.state) {
    config::AppConfig settings = config::read_config(call.state->app_data_dir / "config.toml");
    for (const config::GameInstall& game : settings.games) {
      std::filesystem::path parent = game.log_dir.parent_path();
      if (!parent.empty()) game_folders.push_back(parent);
    }
  }
  auto job = [known = known.value_or(std::vector<std::string>{}), game_folders]() {
    auto& system = platform::audio::default_audio_system();
    recorder::AppIconLookup icons = recorder::default_app_icons();
    icons.from_file = library::list_process_icons;
    icons.remembered = library::cached_process_list;
    std::vector<records::ProcessInfo> entries =
        recorder::list_audio_apps_worker(known, system, icons);
    for (records::ProcessInfo& entry : entries) {
      if (entry.icon) continue;
      std::string lower = utf8_lower(entry.exe);
      if (lower.rfind("wow", 0) != 0) continue;
      for (const auto& folder : game_folders) {
        std::error_code error;
        std::filesystem::path file = folder / entry.exe;
        if (!std::filesystem::is_regular_file(file, error)) continue;
        auto [name, icon] = icons.from_file(entry.exe, file.string());
        entry.name = std::move(name);
        entry.icon = std::move(icon);
        break;
      }
    }
    return entries;
  };
  auto listed = co_await blocking(std::move(job));
  if (!listed) co_return std::string("[]");
  co_return encode(*listed);
}

runtime::Task<Outcome> list_mic_devices(Call call, const Row&) {
  auto job = [] { return recorder::list_capture_devices(platform::audio::default_audio_system()); };
  auto listed = co_await blocking(std::move(job));
  if (!listed) co_return std::string("[]");
  co_return encode(*listed);
}

runtime::Task<Outcome> start_mic_preview(Call call, const Row&) {
  DL_TASK_ARG(device_id, std::optional<std::string>, call, "deviceId");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto tool = replace_tool((*state)->mic_preview);
  if (!tool) co_return encode_null();
  std::shared_ptr<AppHandle> app = call.app;
  auto flag = (*tool)->flag();
  start_detached([flag, device_id, app] { recorder::run_mic_level_meter(flag, device_id, app); });
  co_return encode_null();
}

runtime::Task<Outcome> stop_mic_preview(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  stop_tool((*state)->mic_preview);
  co_return encode_null();
}

runtime::Task<Outcome> start_mic_monitor(Call call, const Row&) {
  DL_TASK_ARG(gate_db, float, call, "gateDb");
  DL_TASK_ARG(device_id, std::optional<std::string>, call, "deviceId");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const float threshold = recorder::gate_threshold(gate_db);
  auto tool = replace_tool((*state)->mic_monitor);
  if (!tool) co_return encode_null();
  auto flag = (*tool)->flag();
  start_detached(
      [flag, threshold, device_id] { recorder::run_mic_monitor(flag, threshold, device_id); });
  co_return encode_null();
}

runtime::Task<Outcome> stop_mic_monitor(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  stop_tool((*state)->mic_monitor);
  co_return encode_null();
}

}  // namespace dl::commands
