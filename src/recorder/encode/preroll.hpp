// The pre-roll ring: encoded video samples and mixed audio kept while armed,
// bounded by a time window and a byte budget, so that a recording can start at
// a buffered keyframe before its trigger. Used by the encode thread only.
//
//   PrerollRing<Packet> ring(preroll_window(lead_in), preroll_budget(lead_in, quality));
//   ring.push_preroll_sample(packet, time, keyframe, size);
//   auto taken = ring.take_from(start_time);   // what the new file begins with
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

namespace dl::recorder {

// (lead_in_secs + 2) s in 100-ns units; 0 without a lead-in.
std::int64_t preroll_window(std::uint32_t lead_in_secs);
// Video bytes per second of a quality word: "lossless" 6,250,000, "high"
// 2,000,000, "medium" 1,000,000, anything else 500,000.
std::uint64_t preroll_bytes_per_second(std::string_view quality);
// (2 × lead_in_secs + 4) s of the quality's bytes, at least 32 MiB.
std::uint64_t preroll_budget(std::uint32_t lead_in_secs, std::string_view quality);

struct PrerollAudioChunk {
  std::vector<std::uint8_t> bytes;  // 16-bit little-endian stereo PCM, 48 kHz
  std::int64_t time = 0;            // 100-ns units
  std::int64_t duration = 0;        // 100-ns units
};

// Sample is the encoder's reference to one encoded sample; the ring keeps the
// reference, never a copy of its bytes.
template <typename Sample>
class PrerollRing {
 public:
  struct VideoEntry {
    Sample sample;
    std::int64_t time;  // 100-ns units
    std::uint64_t size;
    bool keyframe;
  };
  struct Taken {
    std::vector<VideoEntry> video;
    std::vector<PrerollAudioChunk> audio;
  };

  PrerollRing(std::int64_t window, std::uint64_t budget) : window_(window), budget_(budget) {}

  // Appends a video sample, evicts from the front what is too old or over the
  // budget (the only keyframe goes for the budget alone, counted in resets),
  // then trims the audio.
  void push_preroll_sample(Sample sample, std::int64_t time, bool keyframe, std::uint64_t size) {
    if (keyframe) ++keyframes_;
    bytes_ += size;
    video_.push_back(VideoEntry{std::move(sample), time, size, keyframe});
    while (!video_.empty()) {
      const VideoEntry& front = video_.front();
      bool old = time - front.time > window_;
      bool over_budget = bytes_ > budget_;
      bool last_keyframe = front.keyframe && keyframes_ == 1;
      if (old && last_keyframe) {
        if (!over_budget) break;
        ++resets_;
      } else if (!old) {
        if (!over_budget) break;
        if (last_keyframe) ++resets_;
      }
      evict_front();
    }
    trim_preroll_ring();
  }

  // Appends an audio chunk, then trims the audio.
  void push_audio(PrerollAudioChunk chunk) {
    bytes_ += chunk.bytes.size();
    audio_.push_back(std::move(chunk));
    trim_preroll_ring();
  }

  // Drops front audio chunks until the front one ends at or after the oldest
  // video sample, lies within the window of the newest chunk, and the ring is
  // within budget. Without video, drops all audio.
  void trim_preroll_ring() {
    if (audio_.empty()) return;
    if (video_.empty()) {
      while (!audio_.empty()) drop_front_audio();
      return;
    }
    std::int64_t oldest_video = video_.front().time;
    std::int64_t newest_audio = audio_.back().time;
    while (!audio_.empty()) {
      const PrerollAudioChunk& front = audio_.front();
      if (front.time + front.duration >= oldest_video && newest_audio - front.time <= window_ &&
          bytes_ <= budget_) {
        break;
      }
      drop_front_audio();
    }
  }

  // Hands over the video samples at or after `start` and the audio chunks
  // ending after it, in order; everything else is released. The ring is then
  // empty; window, budget and resets stay.
  Taken take_from(std::int64_t start) {
    Taken taken;
    for (auto& entry : video_) {
      if (entry.time >= start) taken.video.push_back(std::move(entry));
    }
    for (auto& chunk : audio_) {
      if (chunk.time + chunk.duration > start) taken.audio.push_back(std::move(chunk));
    }
    video_.clear();
    audio_.clear();
    bytes_ = 0;
    keyframes_ = 0;
    return taken;
  }

  const std::deque<VideoEntry>& video() const { return video_; }
  const std::deque<PrerollAudioChunk>& audio() const { return audio_; }
  std::int64_t window() const { return window_; }
  std::uint64_t budget() const { return budget_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t keyframes() const { return keyframes_; }
  std::uint64_t resets() const { return resets_; }

 private:
  void evict_front() {
    const VideoEntry& front = video_.front();
    bytes_ -= front.size;
    if (front.keyframe) --keyframes_;
    video_.pop_front();
  }
  void drop_front_audio() {
    bytes_ -= audio_.front().bytes.size();
    audio_.pop_front();
  }

  std::deque<VideoEntry> video_;  // oldest first
  std::deque<PrerollAudioChunk> audio_;
  std::int64_t window_;
  std::uint64_t budget_;
  std::uint64_t bytes_ = 0;
  std::uint64_t keyframes_ = 0;
  std::uint64_t resets_ = 0;  // never decreases
};

}  // namespace dl::recorder
