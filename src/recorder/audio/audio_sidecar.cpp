#include "recorder/audio/audio_sidecar.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "log/log.hpp"
#include "platform/mp4/fmp4.hpp"
#include "recorder/threads/realtime_threads.hpp"
#include "runtime/thread.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kTarget = "dusklanterns::recorder::audio";
constexpr std::uint64_t kPendingExtra = 144'000;     // 3 s
constexpr std::uint64_t kSilencePiece = kAudioRate;  // frames per silent sample

std::vector<std::string> read_labels(const SourceLabels& labels) {
  if (!labels) return {};
  auto guard = labels->read();
  if (!guard) return {};
  return **guard;
}

bool write_samples(SidecarSlot& slot, const std::uint8_t* bytes, std::uint64_t frames) {
  auto written = write_pcm_sample(*slot.writer, 0, bytes, frames * 4, frames_to_ticks(slot.written),
                                  frames_to_ticks(frames));
  if (!written) {
    if (!slot.reported) DL_WARN(kTarget, "sidecar write failed: {}", written.error().message);
    slot.reported = true;
    return false;
  }
  slot.written += frames;
  return true;
}

}  // namespace

std::filesystem::path sidecar_path(const std::filesystem::path& video, std::string_view label) {
  return video.parent_path() / (video.stem().string() + "." + std::string(label) + ".m4a");
}

void write_sidecar_chunk(SidecarSlot& slot, const std::filesystem::path& path,
                         const AudioChunk& chunk, std::uint64_t start, const MediaPlatform& media) {
  const std::uint64_t frames = chunk.frames();
  if (slot.unopenable || chunk.position + frames <= start) return;
  const std::uint64_t skip = chunk.position < start ? start - chunk.position : 0;
  const std::uint64_t relative = chunk.position < start ? 0 : chunk.position - start;
  if (!slot.writer) {
    auto opened = open_sidecar_writer(path, media);
    if (!opened) {
      if (!slot.reported) DL_WARN(kTarget, "sidecar write failed: {}", opened.error().message);
      slot.reported = true;
      slot.unopenable = true;
      return;
    }
    slot.writer = std::move(*opened);
    slot.written = 0;
  }
  if (slot.written < relative) {
    // Silence up to the chunk, in pieces of a second.
    std::vector<std::uint8_t> zeros(std::min(relative - slot.written, kSilencePiece) * 4, 0);
    while (slot.written < relative) {
      std::uint64_t piece = std::min(relative - slot.written, kSilencePiece);
      if (!write_samples(slot, zeros.data(), piece)) return;
    }
  }
  std::vector<std::uint8_t> bytes((frames - skip) * 4);
  for (std::size_t i = 0; i < (frames - skip) * 2; ++i) {
    auto bits = static_cast<std::uint16_t>(chunk.samples[skip * 2 + i]);
    bytes[i * 2] = static_cast<std::uint8_t>(bits & 0xFF);
    bytes[i * 2 + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  write_samples(slot, bytes.data(), frames - skip);
}

std::vector<std::string> sidecar_names(const std::vector<std::string>& labels) {
  std::vector<std::string> names;
  names.reserve(labels.size());
  std::set<std::string> used;
  for (const std::string& label : labels) {
    std::string name = label;
    for (int count = 2; used.count(name) != 0; ++count) name = label + "-" + std::to_string(count);
    used.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

void finalize_sidecar_writers(std::vector<SidecarSlot>& slots,
                              const std::optional<std::filesystem::path>& video,
                              const std::vector<std::string>& labels) {
  const std::vector<std::string> names = sidecar_names(labels);
  std::vector<std::filesystem::path> finished;
  for (std::size_t index = 0; index < slots.size() && index < names.size(); ++index) {
    std::unique_ptr<SinkWriter> writer = std::move(slots[index].writer);
    slots[index].written = 0;
    slots[index].unopenable = false;
    slots[index].reported = false;
    if (!writer) continue;
    auto finalized = writer->finalize();
    if (!video) continue;
    const std::filesystem::path path = sidecar_path(*video, names[index]);
    if (finalized) {
      finished.push_back(path);
    } else {
      (void)keep_written_fragments(path, "sidecar finish: " + finalized.error().message);
    }
  }
  if (finished.empty()) return;
  auto thread =
      runtime::spawn_thread({.name = ""}, [finished] { rewrite_sidecar_files(finished); });
  if (thread) {
    thread->detach();
  } else {
    rewrite_sidecar_files(finished);
  }
}

void rewrite_sidecar_files(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    if (!platform::mp4::probe_fmp4(path)) continue;
    auto rewritten = platform::mp4::defragment_fmp4(path);
    if (!rewritten) {
      DL_WARN(kTarget, "sidecar {}: {}", path.string(), rewritten.error().message);
      continue;
    }
    if (auto folded = platform::mp4::coalesce_fmp4(path); !folded) {
      DL_WARN(kTarget, "sidecar {}: {}", path.string(), folded.error().message);
    }
  }
}

void run_sidecar_writer(SidecarWriterArgs args) {
  MmcssRegistration registration = register_mmcss_thread(MmcssTask::Playback);
  std::vector<std::string> labels = read_labels(args.labels);
  std::vector<std::string> names = sidecar_names(labels);
  std::vector<SidecarSlot> slots(labels.size());
  std::vector<std::deque<AudioChunk>> pending(labels.size());
  std::vector<std::uint64_t> pending_frames(labels.size(), 0);
  const std::uint64_t limit = args.preroll_frames > 0 ? args.preroll_frames + kPendingExtra : 0;
  std::optional<std::filesystem::path> video;
  std::uint64_t start = 0;
  std::uint64_t generation = 0;

  auto write = [&](const AudioChunk& chunk) {
    write_sidecar_chunk(slots[chunk.source], sidecar_path(*video, names[chunk.source]), chunk,
                        start, args.env.media);
  };
  auto queue = [&](AudioChunk chunk) {
    if (limit == 0) return;
    const std::size_t index = chunk.source;
    pending_frames[index] += chunk.frames();
    pending[index].push_back(std::move(chunk));
    while (pending_frames[index] > limit) {
      pending_frames[index] -= pending[index].front().frames();
      pending[index].pop_front();
    }
  };

  while (auto chunk = args.chunks.recv()) {
    if (chunk->source >= labels.size()) {
      labels = read_labels(args.labels);
      names = sidecar_names(labels);
      slots.resize(std::max(slots.size(), labels.size()));
      pending.resize(std::max(pending.size(), labels.size()));
      pending_frames.resize(std::max(pending_frames.size(), labels.size()), 0);
      if (chunk->source >= labels.size()) continue;
    }
    SidecarTargetState now = args.target->snapshot();
    if (now.generation == generation) {
      if (video) {
        write(*chunk);
      } else {
        queue(std::move(*chunk));
      }
      continue;
    }
    finalize_sidecar_writers(slots, video, labels);
    video = now.video;
    start = now.start;
    generation = now.generation;
    if (!video) {
      for (auto& queued : pending) queued.clear();
      std::fill(pending_frames.begin(), pending_frames.end(), 0);
      queue(std::move(*chunk));
      continue;
    }
    for (std::size_t index = 0; index < pending.size(); ++index) {
      for (const AudioChunk& queued : pending[index]) write(queued);
      pending[index].clear();
      pending_frames[index] = 0;
    }
    write(*chunk);
  }
  finalize_sidecar_writers(slots, video, labels);
  revert_mmcss_thread(registration);
}

}  // namespace dl::recorder
