#include "recorder/capture/preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/ascii.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "runtime/thread.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kStreamTarget = "dusklanterns::recorder::stream";
constexpr const char* kWgcTarget = "dusklanterns::recorder::wgc";
constexpr std::uint32_t kMaxW = 1280;
constexpr std::uint32_t kMaxH = 720;
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

runtime::Thread spawn_unnamed(std::function<void()> body) {
  auto thread = runtime::spawn_thread({}, std::move(body));
  if (!thread) throw std::runtime_error("failed to spawn thread");
  return std::move(*thread);
}

// Writes all of `bytes`, retrying after an interruption; false on failure or
// when nothing is accepted.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// The value of the first header line named `name` (any case), trimmed.
std::optional<std::string_view> first_header(std::string_view request, std::string_view name) {
  while (!request.empty()) {
    const std::size_t end = request.find('\n');
    std::string_view line = request.substr(0, end);
    request = end == std::string_view::npos ? std::string_view{} : request.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequals(trim_ascii(line.substr(0, colon)), name))
      return trim_ascii(line.substr(colon + 1));
  }
  return std::nullopt;
}

}  // namespace

// --- queues ---

PictureQueue::Offer PictureQueue::offer(PreviewPicture picture) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return Offer::Gone;
  if (pictures_.size() >= capacity_) return Offer::Full;
  pictures_.push_back(std::move(picture));
  ready_.notify_one();
  return Offer::Accepted;
}

PictureQueue::Wait PictureQueue::receive(std::chrono::milliseconds limit, PreviewPicture& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [&] { return !pictures_.empty() || sender_gone_; });
  if (!pictures_.empty()) {
    out = std::move(pictures_.front());
    pictures_.pop_front();
    return Wait::Picture;
  }
  return sender_gone_ ? Wait::Closed : Wait::TimedOut;
}

void PictureQueue::close_sender() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  ready_.notify_all();
}

void PictureQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  pictures_.clear();
}

PreviewHub::~PreviewHub() {
  for (auto& queue : subscribers_) queue->close_sender();
}

std::shared_ptr<PictureQueue> PreviewHub::subscribe() {
  auto queue = std::make_shared<PictureQueue>(2);
  std::lock_guard lock(mutex_);
  subscribers_.push_back(queue);
  return queue;
}

std::size_t PreviewHub::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void publish_preview_jpeg(PreviewHub& hub, const PreviewPicture& picture) {
  std::lock_guard lock(hub.mutex_);
  auto& list = hub.subscribers_;
  for (auto it = list.begin(); it != list.end();) {
    if ((*it)->offer(picture) == PictureQueue::Offer::Gone) {
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

bool PreviewFrameChannel::try_send(PreviewFrame frame) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_ || slot_) return false;
  slot_ = std::move(frame);
  ready_.notify_one();
  return true;
}

PreviewFrameChannel::Wait PreviewFrameChannel::receive(std::chrono::milliseconds limit,
                                                       PreviewFrame& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [&] { return slot_.has_value() || sender_gone_; });
  if (slot_) {
    out = std::move(*slot_);
    slot_.reset();
    return Wait::Frame;
  }
  return sender_gone_ ? Wait::Closed : Wait::TimedOut;
}

void PreviewFrameChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  ready_.notify_all();
}

void PreviewFrameChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  slot_.reset();
}

// --- token and address ---

std::string make_preview_token() { return random_hex(16); }

std::uint16_t preview_port_from_environment() {
  const char* given = std::getenv("DL_PREVIEW_PORT");
  if (given == nullptr || *given == '\0') return kPreviewPort;
  const std::string_view text(given);
  unsigned long port = 0;
  const bool digits = text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      });
  if (digits) port = std::stoul(std::string(text));
  if (digits && port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  static std::once_flag warned;
  std::call_once(warned, [&] {
    DL_WARN(kStreamTarget, "DL_PREVIEW_PORT={} is no port (1 to 65535); the preview uses {}",
            text, kPreviewPort);
  });
  return kPreviewPort;
}

std::string preview_address(std::uint16_t port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/mjpeg/" + token;
}

// --- JPEG ---

std::pair<std::uint32_t, std::uint32_t> preview_output_size(std::uint32_t w, std::uint32_t h) {
  if (w <= kMaxW && h <= kMaxH) return {w, h};
  const float sx = static_cast<float>(kMaxW) / static_cast<float>(w);
  const float sy = static_cast<float>(kMaxH) / static_cast<float>(h);
  const float s = std::isnan(sx) ? sy : std::min(sx, sy);
  auto scaled = [s](std::uint32_t v) {
    const float f = static_cast<float>(v) * s;
    std::uint32_t out = 0;
    if (!(f > 0.0F)) {
      out = 0;
    } else if (f >= 4294967295.0F) {
      out = std::numeric_limits<std::uint32_t>::max();
    } else {
      out = static_cast<std::uint32_t>(f);
    }
    return out == 0 ? 1U : out;
  };
  return {scaled(w), scaled(h)};
}

std::vector<std::uint8_t> preview_rgb(std::span<const std::uint8_t> pixels, std::uint32_t w,
                                      std::uint32_t h) {
  const auto [nw, nh] = preview_output_size(w, h);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(nw) * nh * 3, 0);
  if (nw == w && nh == h) {
    const std::size_t count = static_cast<std::size_t>(w) * h;
    for (std::size_t i = 0; i < count; ++i) {
      rgb[i * 3 + 0] = pixels[i * 4 + 2];
      rgb[i * 3 + 1] = pixels[i * 4 + 1];
      rgb[i * 3 + 2] = pixels[i * 4 + 0];
    }
    return rgb;
  }
  // Column spans are the same for every row.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cols(nw);
  for (std::uint32_t i = 0; i < nw; ++i) {
    const std::uint32_t x0 = i * w / nw;
    const std::uint32_t x1 = std::min(w, std::max(x0 + 1, (i + 1) * w / nw));
    cols[i] = {x0, x1};
  }
  for (std::uint32_t j = 0; j < nh; ++j) {
    const std::uint32_t y0 = j * h / nh;
    const std::uint32_t y1 = std::min(h, std::max(y0 + 1, (j + 1) * h / nh));
    for (std::uint32_t i = 0; i < nw; ++i) {
      const auto [x0, x1] = cols[i];
      std::uint64_t r = 0, g = 0, b = 0;
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = pixels.data() + (static_cast<std::size_t>(y) * w + x0) * 4;
        for (std::uint32_t x = x0; x < x1; ++x, row += 4) {
          b += row[0];
          g += row[1];
          r += row[2];
        }
      }
      const std::uint64_t n = static_cast<std::uint64_t>(x1 - x0) * (y1 - y0);
      std::uint8_t* out = rgb.data() + (static_cast<std::size_t>(j) * nw + i) * 3;
      out[0] = static_cast<std::uint8_t>(r / n);
      out[1] = static_cast<std::uint8_t>(g / n);
      out[2] = static_cast<std::uint8_t>(b / n);
    }
  }
  return rgb;
}

std::vector<std::uint8_t> encode_preview_jpeg(std::span<const std::uint8_t> pixels,
                                              std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0 || pixels.size() < static_cast<std::size_t>(w) * h * 4) return {};
  const auto [nw, nh] = preview_output_size(w, h);
  std::vector<std::uint8_t> rgb = preview_rgb(pixels, w, h);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(nw) * nh / 8);
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return out;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle, rgb.data(), static_cast<int>(nw), 0, static_cast<int>(nh), TJPF_RGB,
                  &jpeg, &size, TJSAMP_420, 85, TJFLAG_FASTDCT) == 0) {
    out.assign(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

// --- encoder thread ---

void run_preview_encoder_thread(std::shared_ptr<PreviewFrameChannel> frames,
                                std::shared_ptr<PreviewHub> hub) {
  for (;;) {
    PreviewFrame frame;
    const auto got = frames->receive(std::chrono::milliseconds(500), frame);
    if (got == PreviewFrameChannel::Wait::Closed) break;
    if (got == PreviewFrameChannel::Wait::TimedOut) continue;
    auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(
        encode_preview_jpeg(frame.pixels, frame.width, frame.height));
    frame.pixels = {};
    publish_preview_jpeg(*hub, jpeg);
  }
  frames->close_receiver();
}

// --- capture ---

PreviewCaptureSink::PreviewCaptureSink(std::shared_ptr<PreviewFrameChannel> frames, StopFlag stop,
                                       std::shared_ptr<PreviewCoverState> covers,
                                       runtime::Clock& clock)
    : frames_(std::move(frames)),
      stop_(std::move(stop)),
      covers_(std::move(covers)),
      clock_(clock),
      session_start_(clock.now()),
      last_accepted_(session_start_) {
  DL_INFO(kWgcTarget, "WGC session started");
}

Result<void, platform::capture::CaptureError> PreviewCaptureSink::on_frame(
    const platform::capture::CapturedFrame& frame, platform::capture::CaptureControl& control) {
  using platform::capture::PixelFormat;
  if (stop_->load()) {
    control.halt();
    return Ok();
  }
  const runtime::SteadyTime now = clock_.now();
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_accepted_).count();
  if (since <= 15) return Ok();
  last_accepted_ = now;
  if (frame.format != PixelFormat::Bgra8) {
    return Err(platform::capture::CaptureError{"preview frames must be BGRA8"});
  }
  const std::size_t tight = static_cast<std::size_t>(frame.width) * 4;
  const std::int64_t cover_time =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - session_start_).count() / 100;

  PreviewFrame out;
  out.width = frame.width;
  out.height = frame.height;
  out.pixels.resize(tight * frame.height);
  if (frame.row_pitch == tight) {
    std::memcpy(out.pixels.data(), frame.data, out.pixels.size());
  } else {
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      std::memcpy(out.pixels.data() + y * tight, frame.data + y * frame.row_pitch, tight);
    }
  }
  if (auto guard = covers_->lock()) {
    CompositorState& state = **guard;
    bool any = false;
    for (const auto& slot : state.slots) any = any || slot.enabled;
    if (any) apply_cover_slots(state, out.pixels, frame.width, frame.height, cover_time);
  }
  frames_->try_send(std::move(out));
  return Ok();
}

void PreviewCaptureSink::on_closed() { DL_INFO(kWgcTarget, "WGC session closed"); }

namespace {

// Runs one capture session until it ends by itself or the stop flag is set.
Result<void, platform::capture::CaptureError> run_session(
    platform::capture::CaptureSource& source, const platform::capture::CaptureRequest& request,
    const std::shared_ptr<PreviewCaptureSink>& sink, const StopFlag& stop) {
  auto session = source.start(request, sink);
  if (!session) return Err(session.error());
  while (!(*session)->finished() && !stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return (*session)->stop();
}

}  // namespace

void start_preview_capture(std::shared_ptr<PreviewHub> hub, StopFlag stop,
                           std::shared_ptr<PreviewCoverState> covers, std::uint32_t fps,
                           PreviewCaptureEnv env) {
  using namespace platform::capture;
  auto frames = std::make_shared<PreviewFrameChannel>();
  spawn_unnamed([frames, hub] { run_preview_encoder_thread(frames, hub); }).detach();
  struct CloseOnExit {
    std::shared_ptr<PreviewFrameChannel> frames;
    ~CloseOnExit() { frames->close_sender(); }
  } close_on_exit{frames};

  runtime::Clock& clock = env.clock != nullptr ? *env.clock : runtime::system_clock();
  std::unique_ptr<CaptureSource> source;
  if (env.open_source) {
    auto opened = env.open_source();
    if (!opened) {
      DL_WARN(kWgcTarget, "preview: monitor capture failed to start: {}", opened.error().text());
      return;
    }
    source = std::move(*opened);
  }
  if (!source) return;

  CaptureRequest request;
  request.min_update_interval = std::chrono::milliseconds(1000 / std::max<std::uint32_t>(fps, 1));
  request.format = PixelFormat::Bgra8;

  const std::optional<std::uint64_t> window =
      env.find_game_window ? env.find_game_window() : std::nullopt;
  if (window) {
    request.target = WindowTarget{*window};
    auto sink = std::make_shared<PreviewCaptureSink>(frames, stop, covers, clock);
    auto ended = run_session(*source, request, sink, stop);
    if (ended) return;
    DL_WARN(kWgcTarget, "preview: window capture failed to start: {}", ended.error().text());
  }
  request.target = ScreenTarget{};
  auto sink = std::make_shared<PreviewCaptureSink>(frames, stop, covers, clock);
  auto ended = run_session(*source, request, sink, stop);
  if (!ended) {
    DL_WARN(kWgcTarget, "preview: monitor capture failed to start: {}", ended.error().text());
  }
}

// --- server ---

void mjpeg_preview_server(PreviewServerOptions options, std::shared_ptr<PreviewHub> hub,
                          StopFlag stop, std::string token) {
  // Whoever waits for the listener hears of it once, on every path (a
  // thread that ends early without a word says the server ended).
  struct Listening {
    std::function<void(const std::optional<std::string>&)> call;
    void tell(const std::optional<std::string>& bind_error) {
      if (call) std::exchange(call, nullptr)(bind_error);
    }
    ~Listening() { tell(std::string("the preview server ended before it listened")); }
  } listening{std::exchange(options.on_listening, nullptr)};
  const auto bind_failed = [&](int error) {
    DL_ERROR(kStreamTarget, "MJPEG bind :{} failed: {}", options.port, std::strerror(error));
    listening.tell(std::string(std::strerror(error)));
  };
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    bind_failed(errno);
    return;
  }
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    const int error = errno;
    ::close(listener);
    bind_failed(error);
    return;
  }
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  DL_INFO(kStreamTarget, "MJPEG preview listening on 127.0.0.1:{}", options.port);
  listening.tell(std::nullopt);

  auto shared_options = std::make_shared<const PreviewServerOptions>(options);
  while (!stop->load()) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      break;
    }
    // The accepted socket must block: the client thread reads and writes it.
    const int fd_flags = ::fcntl(fd, F_GETFL);
    if (fd_flags >= 0) ::fcntl(fd, F_SETFL, fd_flags & ~O_NONBLOCK);
    spawn_unnamed([fd, shared_options, hub, stop, token] {
      serve_mjpeg_client(fd, *shared_options, hub, stop, token);
    }).detach();
  }
  ::close(listener);
}

void serve_mjpeg_client(int fd, const PreviewServerOptions& options,
                        std::shared_ptr<PreviewHub> hub, StopFlag stop,
                        const std::string& token) {
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // One read is the request; a client that sends nothing within 5 s gets 404.
  char buffer[1024];
  ssize_t got = 0;
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, 5000) > 0) {
    do {
      got = ::recv(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
  }
  const std::string request =
      utf8_lossy(std::string_view(buffer, got > 0 ? static_cast<std::size_t>(got) : 0));

  // Method and target: the first two pieces between runs of white space.
  std::string_view rest = request;
  auto next_piece = [&rest]() {
    rest = trim_ascii_start(rest);
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end);
    return piece;
  };
  next_piece();
  std::string_view target = next_piece();
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);

  // Only our own loopback names may address the stream (no rebinding of a
  // foreign host name onto the port).
  bool host_ok = true;
  if (auto host = first_header(request, "host")) {
    const std::string port = std::to_string(options.port);
    host_ok = *host == "127.0.0.1:" + port || *host == "localhost:" + port;
  }
  if (target != "/mjpeg/" + token || !host_ok) {
    write_all(fd, kNotFound);
    return;
  }

  std::string cors;
  if (auto origin = first_header(request, "origin")) {
    for (const auto& allowed : options.allowed_origins) {
      if (*origin == allowed) {
        cors = "Access-Control-Allow-Origin: " + allowed + "\r\nVary: Origin\r\n";
        break;
      }
    }
  }
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
      "Cache-Control: no-cache\r\n" +
      cors + "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  if (!write_all(fd, head)) return;

  std::shared_ptr<PictureQueue> queue = hub->subscribe();
  hub.reset();  // the queue alone tells when the hub is gone
  for (;;) {
    PreviewPicture picture;
    const auto waited = queue->receive(std::chrono::seconds(5), picture);
    if (waited == PictureQueue::Wait::Closed) break;
    if (waited == PictureQueue::Wait::TimedOut) {
      if (stop->load()) break;
      continue;
    }
    const std::string part_head = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                  std::to_string(picture->size()) + "\r\n\r\n";
    if (!write_all(fd, part_head)) break;
    if (!write_all(fd, std::string_view(reinterpret_cast<const char*>(picture->data()),
                                        picture->size()))) {
      break;
    }
    if (!write_all(fd, "\r\n")) break;
  }
  queue->close_receiver();
}

}  // namespace dl::recorder
