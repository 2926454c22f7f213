// Encoder wrappers for the session tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoder/encoder.hpp"

namespace dl::recorder {

// The real encoders, counting the pictures they were given; while `held` is
// set, every picture waits for it to clear (a slow encoder).
class CountingEncoders final : public platform::encoder::EncoderFactory {
 public:
  explicit CountingEncoders(
      platform::encoder::EncoderFactory& inner = platform::encoder::libav_factory())
      : inner_(inner) {}
  Result<std::unique_ptr<platform::encoder::VideoEncoder>, platform::encoder::EncoderError>
  open_video(const platform::encoder::VideoSettings& settings) override {
    auto opened = inner_.open_video(settings);
    if (!opened) return Err(opened.error());
    return std::unique_ptr<platform::encoder::VideoEncoder>(
        new Counting(std::move(*opened), encoded, held));
  }
  Result<std::unique_ptr<platform::encoder::AudioEncoder>, platform::encoder::EncoderError>
  open_audio(const platform::encoder::AudioSettings& settings) override {
    return inner_.open_audio(settings);
  }
  std::shared_ptr<std::atomic<std::uint64_t>> encoded =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);

 private:
  platform::encoder::EncoderFactory& inner_;
  class Counting final : public platform::encoder::VideoEncoder {
   public:
    Counting(std::unique_ptr<platform::encoder::VideoEncoder> inner,
             std::shared_ptr<std::atomic<std::uint64_t>> count,
             std::shared_ptr<std::atomic<bool>> held)
        : inner_(std::move(inner)), count_(std::move(count)), held_(std::move(held)) {}
    const platform::encoder::VideoSettings& settings() const override { return inner_->settings(); }
    std::string name() const override { return inner_->name(); }
    const std::vector<std::uint8_t>& codec_config() const override {
      return inner_->codec_config();
    }
    void request_keyframe() override { inner_->request_keyframe(); }
    Result<std::vector<platform::encoder::EncodedPacket>, platform::encoder::EncoderError> encode(
        const platform::encoder::Nv12Image& image, std::int64_t time,
        std::int64_t duration) override {
      wait_while_held();
      auto packets = inner_->encode(image, time, duration);
      count_->fetch_add(1);
      return packets;
    }
    std::optional<platform::encoder::Nv12Target> picture() override { return inner_->picture(); }
    Result<std::vector<platform::encoder::EncodedPacket>, platform::encoder::EncoderError>
    encode_picture(std::int64_t time, std::int64_t duration) override {
      wait_while_held();
      auto packets = inner_->encode_picture(time, duration);
      count_->fetch_add(1);
      return packets;
    }
    Result<std::vector<platform::encoder::EncodedPacket>, platform::encoder::EncoderError> flush()
        override {
      return inner_->flush();
    }

   private:
    void wait_while_held() const {
      while (held_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::unique_ptr<platform::encoder::VideoEncoder> inner_;
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
    std::shared_ptr<std::atomic<bool>> held_;
  };
};

}  // namespace dl::recorder
