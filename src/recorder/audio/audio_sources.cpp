#include "recorder/audio/audio_sources.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kTarget = "dusklanterns::recorder::audio";
using namespace std::chrono_literals;

// This program and its descendants: four passes over the process list.
std::unordered_set<std::uint32_t> own_processes(platform::audio::AudioSystem& system) {
  std::unordered_set<std::uint32_t> own{system.own_pid()};
  const auto pairs = system.process_parents();
  for (int pass = 0; pass < 4; ++pass) {
    for (const auto& [pid, parent] : pairs) {
      if (own.count(parent) != 0) own.insert(pid);
    }
  }
  return own;
}

}  // namespace

std::vector<SessionProcess> list_audio_session_processes(platform::audio::AudioSystem& system) {
  std::vector<SessionProcess> entries;
  auto pids = system.list_playback_processes();
  if (!pids) return entries;
  const auto own = own_processes(system);
  for (std::uint32_t pid : *pids) {
    if (pid == 0 || own.count(pid) != 0) continue;
    if (std::any_of(entries.begin(), entries.end(),
                    [pid](const SessionProcess& e) { return e.pid == pid; })) {
      continue;
    }
    auto exe = process_exe_name(system, pid);
    if (!exe) continue;
    entries.push_back({pid, std::move(*exe)});
  }
  return entries;
}

std::vector<AudioSource> find_desktop_audio_sources(const config::RecorderConfig& settings,
                                                    KnownExecutables& known,
                                                    platform::audio::AudioSystem& system) {
  std::set<std::string> excluded;
  for (const std::string& entry : settings.audio_apps_excluded) {
    excluded.insert(utf8_lower(trim_ascii(entry)));
  }
  std::vector<AudioSource> sources;
  for (const SessionProcess& process : list_audio_session_processes(system)) {
    std::string lower = utf8_lower(process.exe);
    if (excluded.count(lower) != 0) continue;
    if (!known.insert(lower).second) continue;
    sources.push_back(process_audio_source(process.exe, process.pid));
  }
  return sources;
}

std::vector<AudioSource> resolve_audio_sources(const config::RecorderConfig& settings,
                                               KnownExecutables& known,
                                               platform::audio::AudioSystem& system) {
  std::vector<AudioSource> sources;
  for (const std::string& entry : settings.audio_apps) {
    std::string_view name = trim_ascii(entry);
    if (name.empty()) continue;
    if (!known.insert(utf8_lower(name)).second) continue;
    sources.push_back(process_audio_source(name, std::nullopt));
  }
  if (settings.record_desktop) {
    auto desktop = find_desktop_audio_sources(settings, known, system);
    sources.insert(sources.end(), std::make_move_iterator(desktop.begin()),
                   std::make_move_iterator(desktop.end()));
  }
  if (settings.record_mic) {
    std::optional<std::string> device;
    if (settings.mic_device_id && !settings.mic_device_id->empty()) device = settings.mic_device_id;
    sources.push_back(device_audio_source(std::move(device)));
  }
  return sources;
}

void audio_source_watcher(WatcherArgs args) {
  for (;;) {
    for (int pause = 0; pause < 30; ++pause) {
      if (args.stop->load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(100ms);
    }
    for (AudioSource& source :
         find_desktop_audio_sources(args.settings, args.known, *args.env.system)) {
      std::size_t index = 0;
      {
        auto labels = args.labels->write();
        if (!labels) return;
        index = (*labels)->size();
        (*labels)->push_back(source.label);
      }
      if (auto gains = args.gains->write()) (*gains)->push_back(args.settings.desktop_volume);
      DL_INFO(kTarget, "audio: '{}' joined the session", source.label);
      SourceThreadArgs thread;
      thread.index = index;
      thread.source = std::move(source);
      thread.sender = args.sender;
      thread.stop = args.stop;
      thread.origin = args.origin;
      thread.gate_enabled = false;
      thread.env = args.env;
      spawn_audio_source_thread(std::move(thread));
    }
  }
}

}  // namespace dl::recorder
