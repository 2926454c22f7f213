// Which sources a capture session records, and the watcher that adds the
// applications that start playing while it runs. Order of a session's list:
// the configured applications, the desktop applications, the microphone;
// the position is each source's index.
//
// Desktop audio is one source per application that has a playback stream,
// except the excluded ones, the configured ones and this program's own
// processes; the watcher rescans every 3 s.
//
// Log target "dusklanterns::recorder::audio".
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "recorder/audio/audio_source.hpp"
#include "recorder/audio/audio_state.hpp"

namespace dl::recorder {

// Lower-cased executable names of the session's application sources so far.
using KnownExecutables = std::set<std::string>;

struct SessionProcess {
  std::uint32_t pid = 0;
  std::string exe;
  bool operator==(const SessionProcess&) const = default;
};

// The processes that play sound now, one entry per pid, without pid 0 and
// without this program and its descendants; processes whose name cannot be
// read are left out. Never fails: errors give a shorter or empty list.
std::vector<SessionProcess> list_audio_session_processes(platform::audio::AudioSystem& system);

// The desktop sources not yet known (one per executable name, the first
// process listed), whose names are added to `known`.
std::vector<AudioSource> find_desktop_audio_sources(const config::RecorderConfig& settings,
                                                    KnownExecutables& known,
                                                    platform::audio::AudioSystem& system);

// The session's sources from the settings; fills `known`.
std::vector<AudioSource> resolve_audio_sources(const config::RecorderConfig& settings,
                                               KnownExecutables& known,
                                               platform::audio::AudioSystem& system);

struct WatcherArgs {
  config::RecorderConfig settings;  // a copy taken at the session start
  KnownExecutables known;
  ChunkSender sender;
  SessionOrigin origin;
  AudioStopFlag stop;
  SourceLabels labels;
  SourceGains gains;
  AudioEnv env;
};

// The watcher thread's body: every 3 s (30 pauses of 100 ms, the stop flag
// read before each) looks for new desktop sources; each gets the next index
// (label, then gain), is logged INFO "audio: '{}' joined the session" and
// gets its source thread, with the gate off.
void audio_source_watcher(WatcherArgs args);

}  // namespace dl::recorder
