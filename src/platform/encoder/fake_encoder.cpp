// Scripted encoders for tests: deterministic packets, keyframe marks,
// delays and failures, and a log of what they were given.
#include <algorithm>
#include <deque>

#include "platform/encoder/encoder.hpp"

namespace dl::platform::encoder {
namespace {

std::vector<std::uint8_t> little_endian(std::uint64_t value, int bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (int index = 0; index < bytes; ++index)
    out[index] = static_cast<std::uint8_t>(value >> (8 * index));
  return out;
}

class FakeVideoEncoder final : public VideoEncoder {
 public:
  FakeVideoEncoder(VideoSettings settings, FakeScript script, std::shared_ptr<FakeLog> log)
      : settings_(settings), script_(std::move(script)), log_(std::move(log)) {}

  const VideoSettings& settings() const override { return settings_; }
  std::string name() const override { return "fake video encoder"; }
  const std::vector<std::uint8_t>& codec_config() const override { return config_; }
  void request_keyframe() override { keyframe_requested_ = true; }

  Result<std::vector<EncodedPacket>, EncoderError> encode(const Nv12Image&, std::int64_t time,
                                                          std::int64_t duration) override {
    if (flushed_) return Err(EncoderError{"encode: the stream has ended"});
    const std::uint64_t index = calls_++;
    log_->times.push_back(time);
    log_->forced.push_back(keyframe_requested_);
    const bool forced = keyframe_requested_;
    keyframe_requested_ = false;
    if (std::find(script_.failing_frames.begin(), script_.failing_frames.end(), index) !=
        script_.failing_frames.end()) {
      return Err(EncoderError{"scripted failure"});
    }
    const std::uint64_t frame = encoded_++;
    EncodedPacket packet;
    packet.data = little_endian(frame, 8);
    packet.pts = time;
    packet.dts = time;
    packet.duration = duration;
    const bool periodic = frame == 0 || (script_.keyframe_interval > 0 &&
                                         frame - last_key_ >= script_.keyframe_interval);
    if (periodic || forced) last_key_ = frame;
    packet.keyframe = script_.marks_keyframes && (periodic || forced);
    held_.push_back(std::move(packet));
    std::vector<EncodedPacket> out;
    while (held_.size() > script_.delay_frames) {
      out.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    return out;
  }

  Result<std::vector<EncodedPacket>, EncoderError> flush() override {
    if (flushed_) return Err(EncoderError{"flush: the stream has ended"});
    flushed_ = true;
    log_->flushed = true;
    if (script_.fail_flush) {
      held_.clear();
      return Err(EncoderError{"scripted flush failure"});
    }
    std::vector<EncodedPacket> out(std::make_move_iterator(held_.begin()),
                                   std::make_move_iterator(held_.end()));
    held_.clear();
    return out;
  }

 private:
  VideoSettings settings_;
  FakeScript script_;
  std::shared_ptr<FakeLog> log_;
  std::vector<std::uint8_t> config_{0x01, 0x02, 0x03, 0x04};
  std::deque<EncodedPacket> held_;
  std::uint64_t calls_ = 0;
  std::uint64_t encoded_ = 0;
  std::uint64_t last_key_ = 0;
  bool keyframe_requested_ = false;
  bool flushed_ = false;
};

class FakeAudioEncoder final : public AudioEncoder {
 public:
  FakeAudioEncoder(AudioSettings settings, std::shared_ptr<FakeLog> log)
      : settings_(settings), log_(std::move(log)) {}

  const AudioSettings& settings() const override { return settings_; }
  const std::vector<std::uint8_t>& codec_config() const override { return config_; }

  Result<std::vector<EncodedPacket>, EncoderError> encode(const std::uint8_t*, std::size_t bytes,
                                                          std::int64_t time) override {
    if (flushed_) return Err(EncoderError{"encode: the stream has ended"});
    log_->audio_bytes += bytes;
    const std::uint64_t samples = bytes / (2 * settings_.channels);
    EncodedPacket packet;
    packet.data = little_endian(samples, 4);
    packet.pts = packet.dts = time;
    packet.duration = static_cast<std::int64_t>(samples * 10'000'000 / settings_.sample_rate);
    packet.keyframe = true;
    return std::vector<EncodedPacket>{std::move(packet)};
  }

  Result<std::vector<EncodedPacket>, EncoderError> flush() override {
    if (flushed_) return Err(EncoderError{"flush: the stream has ended"});
    flushed_ = true;
    return std::vector<EncodedPacket>{};
  }

 private:
  AudioSettings settings_;
  std::shared_ptr<FakeLog> log_;
  std::vector<std::uint8_t> config_{0x11, 0x90};
  bool flushed_ = false;
};

}  // namespace

FakeEncoderFactory::FakeEncoderFactory(FakeScript script)
    : script_(std::move(script)), log_(std::make_shared<FakeLog>()) {}

Result<std::unique_ptr<VideoEncoder>, EncoderError> FakeEncoderFactory::open_video(
    const VideoSettings& settings) {
  if (script_.fail_open) return Err(EncoderError{"scripted open failure"});
  return std::unique_ptr<VideoEncoder>(std::make_unique<FakeVideoEncoder>(settings, script_, log_));
}

Result<std::unique_ptr<AudioEncoder>, EncoderError> FakeEncoderFactory::open_audio(
    const AudioSettings& settings) {
  if (script_.fail_open) return Err(EncoderError{"scripted open failure"});
  return std::unique_ptr<AudioEncoder>(std::make_unique<FakeAudioEncoder>(settings, log_));
}

}  // namespace dl::platform::encoder
