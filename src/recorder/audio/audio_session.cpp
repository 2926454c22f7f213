#include "recorder/audio/audio_session.hpp"

#include <cmath>
#include <functional>

#include "log/log.hpp"
#include "recorder/audio/audio_mixer.hpp"
#include "recorder/audio/audio_sources.hpp"
#include "runtime/thread.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kTarget = "dusklanterns::recorder::audio";

template <typename Body>
void spawn_detached(const char* what, Body body) {
  auto thread = runtime::spawn_thread({.name = ""}, std::move(body));
  if (!thread) {
    DL_WARN(kTarget, "audio {} not started: {}", what, thread.error().text());
    return;
  }
  thread->detach();
}

// Steps shared by both starts; `start_mixer` starts the mixer thread.
bool start_audio(const config::RecorderConfig& settings, std::shared_ptr<SidecarTarget> target,
                 std::uint64_t preroll_frames, AudioStopFlag stop, SessionOrigin origin,
                 const AudioEnv& env, const std::function<void(MixerArgs)>& start_mixer) {
  KnownExecutables known;
  std::vector<AudioSource> sources = resolve_audio_sources(settings, known, *env.system);
  if (sources.empty()) return false;

  auto [sender, receiver] = ChunkChannel::make(kChunkChannelCapacity);
  const float threshold = gate_threshold(settings.mic_gate_db);
  std::vector<std::string> labels;
  std::vector<float> gains;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    const AudioSource& source = sources[index];
    const bool device = source.kind == AudioSourceKind::Device;
    labels.push_back(source.label);
    gains.push_back(device ? settings.mic_volume : settings.desktop_volume);
    SourceThreadArgs args;
    args.index = index;
    args.source = source;
    args.sender = sender;
    args.stop = stop;
    args.origin = origin;
    args.gate_enabled = device;
    args.gate_threshold = threshold;
    args.env = env;
    spawn_audio_source_thread(std::move(args));
  }
  auto shared_labels =
      std::make_shared<runtime::PoisonableRwLock<std::vector<std::string>>>(std::move(labels));
  auto shared_gains =
      std::make_shared<runtime::PoisonableRwLock<std::vector<float>>>(std::move(gains));

  if (settings.record_desktop) {
    auto watcher = std::make_shared<WatcherArgs>(WatcherArgs{
        settings, std::move(known), sender, origin, stop, shared_labels, shared_gains, env});
    spawn_detached("watcher", [watcher] { audio_source_watcher(std::move(*watcher)); });
  }
  sender.reset();
  start_mixer(MixerArgs{std::move(receiver), shared_labels, std::move(target), preroll_frames,
                        shared_gains, std::move(stop), env, nullptr});
  return true;
}

}  // namespace

float gate_threshold(float gate_db) { return std::pow(10.0f, gate_db / 20.0f); }

bool start_gpu_audio(const config::RecorderConfig& settings, std::shared_ptr<SidecarTarget> target,
                     std::uint64_t preroll_frames, AudioStopFlag stop, SessionOrigin origin,
                     GpuBlockOutput output, AudioEnv env) {
  auto shared_output = std::make_shared<GpuBlockOutput>(std::move(output));
  bool started =
      start_audio(settings, std::move(target), preroll_frames, std::move(stop), origin, env,
                  [shared_output](MixerArgs args) {
                    auto shared_args = std::make_shared<MixerArgs>(std::move(args));
                    spawn_detached("mixer", [shared_args, shared_output] {
                      mixer_thread_main(std::move(*shared_args), std::move(*shared_output));
                    });
                  });
  return started;
}

bool start_cpu_audio(const config::RecorderConfig& settings, std::shared_ptr<SidecarTarget> target,
                     std::uint64_t preroll_frames, AudioStopFlag stop, SessionOrigin origin,
                     CpuPacketSender output, AudioEnv env) {
  auto shared_output = std::make_shared<CpuPacketSender>(std::move(output));
  bool started =
      start_audio(settings, std::move(target), preroll_frames, std::move(stop), origin, env,
                  [shared_output](MixerArgs args) {
                    auto shared_args = std::make_shared<MixerArgs>(std::move(args));
                    spawn_detached("mixer", [shared_args, shared_output] {
                      mixer_thread_main_cpu(std::move(*shared_args), std::move(*shared_output));
                    });
                  });
  return started;
}

CpuAudioStarter cpu_audio_starter(AudioEnv env) {
  return [env](const config::RecorderConfig& settings, const std::filesystem::path& sidecar_base,
               std::shared_ptr<std::atomic<bool>> stop, runtime::SteadyTime start,
               CpuPacketSender sender) {
    auto target = std::make_shared<SidecarTarget>();
    set_audio_start_sample(*target, sidecar_base.string() + ".mp4", 0);
    SessionOrigin origin(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(start.time_since_epoch()));
    return start_cpu_audio(settings, std::move(target), 0, std::move(stop), origin,
                           std::move(sender), env);
  };
}

}  // namespace dl::recorder
