// A writer that records what it is asked to do, with scripted failures.
#include <algorithm>
#include <fstream>

#include "platform/mp4/mp4_writer.hpp"

namespace dl::platform::mp4 {
namespace {

// Holds its own copy of the script but shares the log, so what it records can still be read after
// the writer is destroyed, for as long as another holder keeps the log.
class FakeMp4Writer final : public Mp4Writer {
 public:
  FakeMp4Writer(std::size_t streams, FakeMp4Script script, std::shared_ptr<FakeMp4Log> log)
      : streams_(streams), script_(std::move(script)), log_(std::move(log)) {}

  Result<void, Mp4Error> write_sample(std::uint32_t stream, const Sample& sample) override {
    if (finished_) return Err(Mp4Error{"write sample: the file is closed"});
    // Counted before the stream check and the scripted failure, so `failing_samples` holds 0-based
    // call numbers over all streams, refused calls included. With {1} and three valid calls, the
    // log ends up with the first and the third sample.
    const std::uint64_t index = calls_++;
    if (stream >= streams_) return Err(Mp4Error{"write sample: no such stream"});
    if (std::find(script_.failing_samples.begin(), script_.failing_samples.end(), index) !=
        script_.failing_samples.end()) {
      return Err(Mp4Error{"scripted write failure"});
    }
    FakeSample recorded;
    recorded.stream = stream;
    // Copies the bytes, so the record does not depend on the caller's buffer.
    recorded.data.assign(sample.data, sample.data + sample.size);
    recorded.pts = sample.pts;
    recorded.dts = sample.dts;
    recorded.duration = sample.duration;
    recorded.keyframe = sample.keyframe;
    log_->samples.push_back(std::move(recorded));
    return Ok();
  }

  Result<void, Mp4Error> finish() override {
    if (finished_) return Err(Mp4Error{"finish: the file is closed"});
    // Set ahead of the scripted failure: a failed finish closes the writer too, and a second
    // attempt gets the "closed" error instead.
    finished_ = true;
    if (script_.fail_finish) return Err(Mp4Error{"scripted finish failure"});
    ++log_->finished;
    return Ok();
  }

 private:
  std::size_t streams_;
  FakeMp4Script script_;
  std::shared_ptr<FakeMp4Log> log_;
  std::uint64_t calls_ = 0;
  bool finished_ = false;
};

}  // namespace

FakeMp4WriterFactory::FakeMp4WriterFactory(FakeMp4Script script)
    : script_(std::move(script)), log_(std::make_shared<FakeMp4Log>()) {}

Result<std::unique_ptr<Mp4Writer>, Mp4Error> FakeMp4WriterFactory::open(
    const std::filesystem::path& path, Layout layout, const std::vector<StreamInfo>& streams) {
  if (streams.empty()) return Err(Mp4Error{"open: no streams"});
  if (layout == Layout::Fragmented && script_.refuse_fragmented) {
    // A refused fragmented open can still leave an empty file behind, unlike the plain refusal
    // below, which touches nothing.
    if (script_.touch_files) std::ofstream(path, std::ios::binary | std::ios::trunc);
    return Err(Mp4Error{"fragmented mp4 refused"});
  }
  if (layout == Layout::Plain && script_.refuse_plain) {
    return Err(Mp4Error{"plain mp4 refused"});
  }
  if (script_.touch_files) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return Err(Mp4Error{"create " + path.string() + ": cannot open"});
  }
  // Reached by successful opens only. The three lists grow together, so one index describes one
  // open in all of them.
  log_->opened.push_back(path);
  log_->layouts.push_back(layout);
  log_->streams.push_back(streams);
  return std::unique_ptr<Mp4Writer>(std::make_unique<FakeMp4Writer>(streams.size(), script_, log_));
}

}  // namespace dl::platform::mp4
