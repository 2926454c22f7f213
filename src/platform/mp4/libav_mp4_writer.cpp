// MP4 writer on libavformat's mov muxer.
//
// Fragmented files are written through our own output callback: the muxer's
// ftyp (28 bytes) is replaced by a 24-byte one, and fragments are cut by this
// writer (frag_custom) so that none spans more than one second.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "platform/encoder/av_text.hpp"
#include "platform/mp4/mp4_writer.hpp"

namespace dl::platform::mp4 {
namespace {

constexpr AVRational kTicks{1, 10'000'000};
constexpr std::int64_t kMaxFragment = 10'000'000;  // 1 s in 100 ns
constexpr std::size_t kIoBuffer = 64 * 1024;

using encoder::av_text;

Mp4Error av_error(std::string_view step, int code) {
  return Mp4Error{fmt::format("{}: {}", step, av_text(code))};
}

Mp4Error errno_error(std::string_view step, int code) {
  return Mp4Error{fmt::format("{}: {} (0x{:08X})", step, std::strerror(code),
                              static_cast<std::uint32_t>(code))};
}

// The 24-byte ftyp of a fragmented recording: major brand "iso5", minor
// version 512, compatible brands "iso5" and "iso6".
constexpr std::array<std::uint8_t, 24> kFragmentedFtyp{0,   0,   0,   24,  'f', 't', 'y', 'p',
                                                       'i', 's', 'o', '5', 0,   0,   2,   0,
                                                       'i', 's', 'o', '5', 'i', 's', 'o', '6'};

// The file behind a fragmented writer: plain write(2) calls, the first box
// (the muxer's ftyp) swapped for ours.
struct FragmentSink {
  int fd = -1;
  int error = 0;                   // first errno of a failed write
  std::vector<std::uint8_t> head;  // bytes of the first box header seen so far
  std::uint64_t skip = 0;          // bytes of the muxer's ftyp still to drop
  bool head_done = false;

  // After the first failure nothing more is written, so that a torn
  // fragment is the file's last box (cut off by trim_fmp4).
  bool write_all(const std::uint8_t* data, std::size_t size) {
    if (error != 0) return false;
    while (size > 0) {
      ssize_t written = ::write(fd, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return false;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  bool consume(const std::uint8_t* data, std::size_t size) {
    if (!head_done) {
      while (size > 0 && head.size() < 8) {
        head.push_back(*data++);
        --size;
      }
      if (head.size() < 8) return true;
      head_done = true;
      const std::uint64_t box =
          (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
      if (std::memcmp(head.data() + 4, "ftyp", 4) == 0 && box >= 8) {
        if (!write_all(kFragmentedFtyp.data(), kFragmentedFtyp.size())) return false;
        skip = box - 8;
      } else if (!write_all(head.data(), head.size())) {
        return false;
      }
    }
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, size));
    skip -= dropped;
    return write_all(data + dropped, size - dropped);
  }
};

int write_packet(void* opaque, std::uint8_t* data, int size) {
  auto* sink = static_cast<FragmentSink*>(opaque);
  if (!sink->consume(data, static_cast<std::size_t>(size))) return AVERROR(sink->error);
  return size;
}

AVCodecID video_codec_id(encoder::Codec codec) {
  switch (codec) {
    case encoder::Codec::H264:
      return AV_CODEC_ID_H264;
    case encoder::Codec::Hevc:
      return AV_CODEC_ID_HEVC;
    case encoder::Codec::Av1:
      return AV_CODEC_ID_AV1;
  }
  return AV_CODEC_ID_H264;
}

int copy_extradata(AVCodecParameters* parameters, const std::vector<std::uint8_t>& config) {
  if (config.empty()) return 0;
  parameters->extradata =
      static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (parameters->extradata == nullptr) return AVERROR(ENOMEM);
  std::memcpy(parameters->extradata, config.data(), config.size());
  parameters->extradata_size = static_cast<int>(config.size());
  return 0;
}

class LibavMp4Writer final : public Mp4Writer {
 public:
  LibavMp4Writer() = default;
  ~LibavMp4Writer() override { close().ignore(); }

  Result<void, Mp4Error> open(const std::filesystem::path& path, Layout layout,
                              const std::vector<StreamInfo>& streams) {
    layout_ = layout;
    int rc = avformat_alloc_output_context2(&context_, nullptr, "mp4", nullptr);
    if (rc < 0 || context_ == nullptr) return Err(av_error("avformat_alloc_output_context2", rc));

    for (const StreamInfo& info : streams) {
      AVStream* stream = avformat_new_stream(context_, nullptr);
      if (stream == nullptr) return Err(Mp4Error{"avformat_new_stream: out of memory"});
      AVCodecParameters* parameters = stream->codecpar;
      if (const auto* video = std::get_if<VideoStreamInfo>(&info)) {
        parameters->codec_type = AVMEDIA_TYPE_VIDEO;
        parameters->codec_id = video_codec_id(video->codec);
        parameters->width = static_cast<int>(video->width);
        parameters->height = static_cast<int>(video->height);
        parameters->bit_rate = video->bitrate;
        parameters->format = AV_PIX_FMT_YUV420P;
        parameters->color_range = AVCOL_RANGE_MPEG;
        parameters->color_space = AVCOL_SPC_BT709;
        parameters->color_primaries = AVCOL_PRI_BT709;
        parameters->color_trc = AVCOL_TRC_BT709;
        stream->time_base = kTicks;
        stream->avg_frame_rate = AVRational{static_cast<int>(std::max(1u, video->fps)), 1};
        rc = copy_extradata(parameters, video->codec_config);
        video_.push_back(true);
      } else {
        const auto& audio = std::get<AudioStreamInfo>(info);
        parameters->codec_type = AVMEDIA_TYPE_AUDIO;
        parameters->codec_id = AV_CODEC_ID_AAC;
        parameters->sample_rate = static_cast<int>(audio.sample_rate);
        av_channel_layout_default(&parameters->ch_layout, static_cast<int>(audio.channels));
        parameters->bit_rate = audio.bitrate;
        parameters->frame_size = 1024;
        stream->time_base = AVRational{1, static_cast<int>(std::max(1u, audio.sample_rate))};
        rc = copy_extradata(parameters, audio.codec_config);
        video_.push_back(false);
      }
      if (rc < 0) return Err(av_error("codec config", rc));
      last_dts_.push_back(std::numeric_limits<std::int64_t>::min());
    }

    AVDictionary* options = nullptr;
    if (layout == Layout::Fragmented) {
      sink_.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (sink_.fd < 0) return Err(errno_error(fmt::format("create {}", path.string()), errno));
      auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
      if (buffer == nullptr) return Err(Mp4Error{"av_malloc: out of memory"});
      context_->pb = avio_alloc_context(buffer, static_cast<int>(kIoBuffer), 1, &sink_, nullptr,
                                        write_packet, nullptr);
      if (context_->pb == nullptr) {
        av_free(buffer);
        return Err(Mp4Error{"avio_alloc_context: out of memory"});
      }
      context_->pb->seekable = 0;
      custom_io_ = true;
      av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom+skip_trailer", 0);
    } else {
      rc = avio_open(&context_->pb, path.c_str(), AVIO_FLAG_WRITE);
      if (rc < 0) return Err(av_error(fmt::format("create {}", path.string()), rc));
    }

    rc = avformat_write_header(context_, &options);
    av_dict_free(&options);
    if (rc < 0) return Err(av_error("write header", rc));
    if (custom_io_) {
      avio_flush(context_->pb);
      if (sink_.error != 0) return Err(errno_error("write header", sink_.error));
    }
    return Ok();
  }

  Result<void, Mp4Error> write_sample(std::uint32_t stream, const Sample& sample) override {
    if (context_ == nullptr || finished_) return Err(Mp4Error{"write sample: the file is closed"});
    if (stream >= video_.size()) {
      return Err(Mp4Error{fmt::format("write sample: no stream {}", stream)});
    }
    if (sample.dts < last_dts_[stream]) {
      return Err(Mp4Error{fmt::format("write sample: dts {} before {} on stream {}", sample.dts,
                                      last_dts_[stream], stream)});
    }
    if (layout_ == Layout::Fragmented) {
      auto cut = cut_fragment_before(stream, sample);
      if (!cut) return cut;
    }

    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return Err(Mp4Error{"av_packet_alloc: out of memory"});
    int rc = av_new_packet(packet, static_cast<int>(sample.size));
    if (rc < 0) {
      av_packet_free(&packet);
      return Err(av_error("av_new_packet", rc));
    }
    if (sample.size > 0) std::memcpy(packet->data, sample.data, sample.size);
    const AVRational base = context_->streams[stream]->time_base;
    packet->stream_index = static_cast<int>(stream);
    packet->pts = av_rescale_q(sample.pts, kTicks, base);
    packet->dts = av_rescale_q(sample.dts, kTicks, base);
    packet->duration = av_rescale_q(sample.duration, kTicks, base);
    if (sample.keyframe) packet->flags |= AV_PKT_FLAG_KEY;
    rc = av_write_frame(context_, packet);
    av_packet_free(&packet);
    if (rc < 0) return Err(av_error("write sample", rc));
    last_dts_[stream] = sample.dts;

    if (layout_ == Layout::Fragmented) {
      if (fragment_samples_ == 0) {
        fragment_begin_ = sample.dts;
        fragment_end_ = sample.dts + sample.duration;
      } else {
        fragment_begin_ = std::min(fragment_begin_, sample.dts);
        fragment_end_ = std::max(fragment_end_, sample.dts + sample.duration);
      }
      ++fragment_samples_;
    }
    return Ok();
  }

  Result<void, Mp4Error> finish() override {
    if (context_ == nullptr || finished_) return Err(Mp4Error{"finish: the file is closed"});
    finished_ = true;
    if (layout_ == Layout::Fragmented && fragment_samples_ > 0) {
      auto flushed = flush_fragment();
      if (!flushed) {
        close().ignore();
        return flushed;
      }
    }
    int rc = av_write_trailer(context_);
    if (custom_io_ && context_->pb != nullptr) avio_flush(context_->pb);
    if (rc < 0) {
      close().ignore();
      return Err(av_error("write trailer", rc));
    }
    if (custom_io_ && sink_.error != 0) {
      int error = sink_.error;
      close().ignore();
      return Err(errno_error("write trailer", error));
    }
    return close();
  }

 private:
  // A new fragment starts at a video keyframe, and before a sample that
  // would stretch the current one beyond one second.
  Result<void, Mp4Error> cut_fragment_before(std::uint32_t stream, const Sample& sample) {
    if (fragment_samples_ == 0) return Ok();
    const std::int64_t begin = std::min(fragment_begin_, sample.dts);
    const std::int64_t end = std::max(fragment_end_, sample.dts + sample.duration);
    const bool at_key = video_[stream] && sample.keyframe;
    if (!at_key && end - begin <= kMaxFragment) return Ok();
    return flush_fragment();
  }

  Result<void, Mp4Error> flush_fragment() {
    int rc = av_write_frame(context_, nullptr);
    if (rc < 0) return Err(av_error("write fragment", rc));
    avio_flush(context_->pb);
    if (sink_.error != 0) return Err(errno_error("write fragment", sink_.error));
    fragment_samples_ = 0;
    return Ok();
  }

  Result<void, Mp4Error> close() {
    Result<void, Mp4Error> result = Ok();
    if (context_ != nullptr) {
      if (custom_io_) {
        if (context_->pb != nullptr) {
          avio_flush(context_->pb);
          av_freep(&context_->pb->buffer);
          avio_context_free(&context_->pb);
        }
      } else if (context_->pb != nullptr) {
        int rc = avio_closep(&context_->pb);
        if (rc < 0) result = Err(av_error("close", rc));
      }
      avformat_free_context(context_);
      context_ = nullptr;
    }
    if (sink_.fd >= 0) {
      if (::close(sink_.fd) != 0 && result.ok()) result = Err(errno_error("close", errno));
      sink_.fd = -1;
    }
    return result;
  }

  Layout layout_ = Layout::Plain;
  AVFormatContext* context_ = nullptr;
  FragmentSink sink_;
  bool custom_io_ = false;
  bool finished_ = false;
  std::vector<bool> video_;
  std::vector<std::int64_t> last_dts_;
  std::uint64_t fragment_samples_ = 0;
  std::int64_t fragment_begin_ = 0;
  std::int64_t fragment_end_ = 0;
};

class LibavMp4Factory final : public Mp4WriterFactory {
 public:
  Result<std::unique_ptr<Mp4Writer>, Mp4Error> open(
      const std::filesystem::path& path, Layout layout,
      const std::vector<StreamInfo>& streams) override {
    static const bool quiet = [] {
      av_log_set_level(AV_LOG_ERROR);
      return true;
    }();
    (void)quiet;
    if (streams.empty()) return Err(Mp4Error{"open: no streams"});
    auto writer = std::make_unique<LibavMp4Writer>();
    auto opened = writer->open(path, layout, streams);
    if (!opened) return Err(opened.error());
    return std::unique_ptr<Mp4Writer>(std::move(writer));
  }
};

}  // namespace

Mp4WriterFactory& libav_mp4_factory() {
  static LibavMp4Factory factory;
  return factory;
}

}  // namespace dl::platform::mp4
