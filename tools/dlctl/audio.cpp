// dlctl audio apps [KNOWN...]          applications that play now, then the known names
// dlctl audio mics                     the capture devices
// dlctl audio tracks VIDEO             the sidecar tracks of a video with their volumes
// dlctl audio record --seconds N --out DIR [--app EXE]... [--desktop] [--mic [DEVICE]]
//                                      a CPU recording of the synthetic picture with real sound
//
// Everything goes through the sound server the environment names (PULSE_SERVER,
// else the session's); lists are printed as the interface receives them.
#include <chrono>
#include <cstdio>
#include <thread>

#include "commands/audio_tracks.hpp"
#include "json/record.hpp"
#include "log/subscriber.hpp"
#include "platform/capture/capture.hpp"
#include "platform/mp4/fmp4.hpp"
#include "recorder/audio/audio_mic.hpp"
#include "recorder/audio/audio_session.hpp"
#include "recorder/audio/audio_sidecar.hpp"
#include "recorder/session/record_cpu.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

// Returns the exit code for wrong usage, so callers can write "return usage()".
int usage() {
  std::fprintf(stderr,
               "usage: dlctl audio apps [KNOWN...]\n"
               "       dlctl audio mics\n"
               "       dlctl audio tracks VIDEO\n"
               "       dlctl audio record --seconds N --out DIR [--app EXE]... [--desktop] "
               "[--mic [DEVICE]]\n");
  return 2;
}

template <typename T>
int print_json(const T& value) {
  auto text = dl::json::write_text(value);
  if (!text) return 1;
  std::printf("%s\n", text->c_str());
  return 0;
}

// Records until a timer thread sets the stop flag, rewrites the finished video if it is still
// fragmented, waits for the sidecar tracks and then prints the video path followed by one track
// path per line.
int record(const dlctl::Args& args) {
  dl::config::RecorderConfig settings;
  settings.encoder = "cpu";
  settings.fps = 30;
  settings.record_desktop = false;
  std::uint32_t seconds = 0;
  std::string out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& key = args[i];
    // The next argument counts as a value only if it does not begin with "--". So "--mic
    // --desktop" turns on the microphone without naming a device, and "--out --desktop" ends in
    // the usage text.
    bool has_value = i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0;
    if (key == "--seconds" && has_value) {
      seconds = static_cast<std::uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else if (key == "--out" && has_value) {
      out = args[++i];
    } else if (key == "--app" && has_value) {
      settings.audio_apps.push_back(args[++i]);
    } else if (key == "--desktop") {
      settings.record_desktop = true;
    } else if (key == "--mic") {
      settings.record_mic = true;
      if (has_value) settings.mic_device_id = args[++i];
    } else {
      return usage();
    }
  }
  // strtoul gives 0 for text that is not a number, so the zero test catches a missing --seconds
  // and an unreadable one alike. The upper limit is one day, 86,400 seconds.
  if (seconds == 0 || seconds > 24 * 3600 || out.empty()) return usage();
  // Log lines go to stderr, which leaves stdout to the paths printed at the end.
  dl::log::ScopedSubscriber lines(dl::log::make_standard_subscriber(stderr, false, nullptr));

  dl::recorder::CpuRecordingEnv env;
  env.capture.source = std::shared_ptr<dl::platform::capture::CaptureSource>(
      dl::platform::capture::make_synthetic_capture(dl::platform::capture::SyntheticOptions{}));
  env.media = dl::recorder::default_media_platform();
  env.start_audio = dl::recorder::cpu_audio_starter();
  // Shared between the timer thread and the session: each holds its own pointer to the one flag,
  // and it is atomic because one thread writes it while the other reads.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The countdown begins before the session does, so the time the session needs to start up is
  // part of the seconds.
  std::thread stopper([stop, seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    *stop = true;
  });
  auto finished = dl::recorder::cpu_recording_session(
      stop, out, settings, std::make_shared<dl::recorder::CurrentFileSlot>(), env);
  // Has to come before the error return below: destroying a std::thread that was not joined ends
  // the program.
  stopper.join();
  if (!finished) {
    std::fprintf(stderr, "audio record: %s\n", finished.error().text().c_str());
    return 1;
  }
  std::filesystem::path video = finished->file_path;
  // A true probe means the file still has to be rewritten, here and in the wait below. The path
  // stays the same throughout.
  if (dl::platform::mp4::probe_fmp4(video)) {
    auto rewritten = dl::platform::mp4::defragment_fmp4(video);
    if (!rewritten) {
      std::fprintf(stderr, "audio record: %s\n", rewritten.error().text().c_str());
      return 1;
    }
    (void)dl::platform::mp4::coalesce_fmp4(video);
  }
  // The sidecars are rewritten on a thread of their own; give it time.
  auto tracks = dl::commands::mix_audio_tracks(video);
  // Looks again about every 50 ms for at most 30 seconds. With no tracks the first pass already
  // ends the loop. Running out of time is not an error: the paths are printed and the exit code is
  // 0.
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < give_up;) {
    bool pending = false;
    for (const auto& track : tracks) pending = pending || dl::platform::mp4::probe_fmp4(track.path);
    if (!pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("%s\n", video.c_str());
  for (const auto& track : tracks) std::printf("%s\n", track.path.c_str());
  return 0;
}

// Picks the action from args[0]. The tests for mics and tracks include the argument count, so a
// wrong number of arguments falls through to the usage text.
int audio_command(const dlctl::Args& args) {
  if (args.empty()) return usage();
  const std::string& what = args[0];
  auto& system = dl::platform::audio::default_audio_system();
  if (what == "apps") {
    std::vector<std::string> known(args.begin() + 1, args.end());
    return print_json(
        dl::recorder::list_audio_apps_worker(known, system, dl::recorder::default_app_icons()));
  }
  if (what == "mics" && args.size() == 1)
    return print_json(dl::recorder::list_capture_devices(system));
  if (what == "tracks" && args.size() == 2)
    return print_json(dl::commands::mix_audio_tracks(args[1]));
  if (what == "record") return record(args);
  return usage();
}

const dlctl::Registrar kAudio{
    "audio", "list audio applications, microphones and tracks; record with sound", audio_command};

}  // namespace
