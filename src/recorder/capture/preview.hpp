// The live preview: a capture of the game window (else the whole screen) at up
// to 30 frames per second, each frame covered as recordings are, shrunk to fit
// 1280x720 and encoded as JPEG, streamed as Motion JPEG from a small HTTP
// server on 127.0.0.1 that answers only the path carrying a random token.
//
//   capture thread --(one frame at most)--> encoder thread --publish--> PreviewHub
//   server thread: accept → one client thread per connection ← its picture queue
//
// Nothing here is joined but the server thread; every other thread ends by
// itself once the run's stop flag is set (Log target
// "dusklanterns::recorder::stream" for the server).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/capture/capture.hpp"
#include "recorder/compose/compositor.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"

namespace dl::recorder {

inline constexpr std::uint16_t kPreviewPort = 9788;

// The preview's port: the one DL_PREVIEW_PORT names (a decimal number from 1
// to 65535; tests give each run a port of its own), else kPreviewPort. A
// value that is no port is logged once and kPreviewPort used.
std::uint16_t preview_port_from_environment();

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// One encoded picture, shared read-only by every client.
using PreviewPicture = std::shared_ptr<const std::vector<std::uint8_t>>;

// A bounded queue of pictures with one sending and one receiving side; either
// side may go away, which the other sees.
class PictureQueue {
 public:
  explicit PictureQueue(std::size_t capacity) : capacity_(capacity) {}
  enum class Offer { Accepted, Full, Gone };
  Offer offer(PreviewPicture picture);
  enum class Wait { Picture, TimedOut, Closed };
  // Waits up to `limit` (real time) for a picture.
  Wait receive(std::chrono::milliseconds limit, PreviewPicture& out);
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PreviewPicture> pictures_;
  std::size_t capacity_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The list of connected clients' queues; lives as long as the recorder.
class PreviewHub {
 public:
  PreviewHub() = default;
  ~PreviewHub();  // closes every sending side
  PreviewHub(const PreviewHub&) = delete;
  PreviewHub& operator=(const PreviewHub&) = delete;

  // A new client queue of capacity 2, appended to the subscribers.
  std::shared_ptr<PictureQueue> subscribe();
  std::size_t subscriber_count();

 private:
  friend void publish_preview_jpeg(PreviewHub& hub, const PreviewPicture& picture);
  std::mutex mutex_;
  std::vector<std::shared_ptr<PictureQueue>> subscribers_;
};

// Offers `picture` to every subscriber without waiting; a full queue misses
// it, a gone client is removed.
void publish_preview_jpeg(PreviewHub& hub, const PreviewPicture& picture);

// 32 lowercase hexadecimal digits from 16 random bytes.
std::string make_preview_token();

// The address a start of the preview answers.
std::string preview_address(std::uint16_t port, const std::string& token);

// The picture size after shrinking a w x h frame to fit 1280x720.
std::pair<std::uint32_t, std::uint32_t> preview_output_size(std::uint32_t w, std::uint32_t h);

// BGRA pixels (w x h x 4 bytes, tight rows) to RGB, shrunk by a box filter to
// fit 1280x720 when larger; the RGB rows of the picture to encode.
std::vector<std::uint8_t> preview_rgb(std::span<const std::uint8_t> pixels, std::uint32_t w,
                                      std::uint32_t h);

// The JPEG (quality 85) of a preview frame. Empty when encoding failed.
std::vector<std::uint8_t> encode_preview_jpeg(std::span<const std::uint8_t> pixels,
                                              std::uint32_t w, std::uint32_t h);

// One captured frame on its way to the encoder: BGRA, tight rows, covers drawn.
struct PreviewFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The hand-off between the capture thread and the encoder: at most one frame
// waits; offers never block.
class PreviewFrameChannel {
 public:
  // False when a frame already waits or the receiver is gone (the frame is
  // dropped).
  bool try_send(PreviewFrame frame);
  enum class Wait { Frame, TimedOut, Closed };
  Wait receive(std::chrono::milliseconds limit, PreviewFrame& out);
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<PreviewFrame> slot_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Body of the preview encoder thread: encodes every frame it receives and
// publishes it; ends when the capture side has closed the channel.
void run_preview_encoder_thread(std::shared_ptr<PreviewFrameChannel> frames,
                                std::shared_ptr<PreviewHub> hub);

// The preview's own copy of the cover slots with their picture caches.
using PreviewCoverState = runtime::PoisonableMutex<CompositorState>;

// The frame operation of the preview's capture: the 16 ms gate, the copy into
// tight rows, the covers, the offer to the encoder.
class PreviewCaptureSink final : public platform::capture::CaptureSink {
 public:
  PreviewCaptureSink(std::shared_ptr<PreviewFrameChannel> frames, StopFlag stop,
                     std::shared_ptr<PreviewCoverState> covers, runtime::Clock& clock);
  Result<void, platform::capture::CaptureError> on_frame(
      const platform::capture::CapturedFrame& frame,
      platform::capture::CaptureControl& control) override;
  // The game window (or the screen) went away: logs "WGC session closed".
  void on_closed() override;

 private:
  std::shared_ptr<PreviewFrameChannel> frames_;
  StopFlag stop_;
  std::shared_ptr<PreviewCoverState> covers_;
  runtime::Clock& clock_;
  runtime::SteadyTime session_start_;
  runtime::SteadyTime last_accepted_;
};

// Where the preview capture comes from.
struct PreviewCaptureEnv {
  // A capture backend (X11 in the application, synthetic in tests).
  std::function<Result<std::unique_ptr<platform::capture::CaptureSource>,
                       platform::capture::CaptureError>()>
      open_source;
  // The game's window, none when the game does not run.
  std::function<std::optional<std::uint64_t>()> find_game_window;
  runtime::Clock* clock = nullptr;  // none: the system clock
};

// Body of the preview capture thread: starts the encoder thread, captures the
// game window, else (when that fails or there is none) the screen, until the
// stop flag is seen or the capture ends.
void start_preview_capture(std::shared_ptr<PreviewHub> hub, StopFlag stop,
                           std::shared_ptr<PreviewCoverState> covers, std::uint32_t fps,
                           PreviewCaptureEnv env);

// What the stream server accepts besides the token path.
struct PreviewServerOptions {
  std::uint16_t port = kPreviewPort;
  // Origins that get CORS headers (exact, case-sensitive).
  std::vector<std::string> allowed_origins;
  // Called once: with nothing when the listener is bound, else with the
  // reason binding failed (the server then ends).
  std::function<void(const std::optional<std::string>& bind_error)> on_listening;
};

// Body of the server thread: listens on 127.0.0.1:port until the stop flag is
// seen at the top of its accept loop.
void mjpeg_preview_server(PreviewServerOptions options, std::shared_ptr<PreviewHub> hub,
                          StopFlag stop, std::string token);

// Body of one client thread; owns and closes `fd`.
void serve_mjpeg_client(int fd, const PreviewServerOptions& options,
                        std::shared_ptr<PreviewHub> hub, StopFlag stop, const std::string& token);

}  // namespace dl::recorder
