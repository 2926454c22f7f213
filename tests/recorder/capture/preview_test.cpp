// The live preview: picture sizes and the box filter, the capture's frame gate
// and covers, the stream server's answers, and preview runs of the recorder
// read by ffmpeg.
#include "recorder/capture/preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <regex>
#include <thread>

#include "recorder/session/game_recorder.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;
using platform::capture::CapturedFrame;
using platform::capture::CaptureControl;
using platform::capture::PixelFormat;

bool logged(const testing::LogCapture& logs, const std::string& text) {
  for (const auto& record : logs.all()) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// --- sizes and the box filter ---

TEST(PreviewPicture, SizesShrinkToFitAndTruncate) {
  struct Case {
    std::uint32_t w, h, nw, nh;
  };
  const Case cases[] = {
      {1280, 720, 1280, 720},  {1920, 1080, 1280, 720}, {2560, 1440, 1280, 720},
      {1920, 1200, 1152, 720}, {1280, 1024, 900, 720},  {3440, 1440, 1280, 535},
      {5120, 1440, 1280, 360}, {1281, 720, 1280, 719},  {1366, 768, 1280, 719},
      {1, 1, 1, 1},            {100000, 1, 1280, 1},
  };
  for (const auto& c : cases) {
    const auto [nw, nh] = preview_output_size(c.w, c.h);
    EXPECT_EQ(nw, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(nh, c.nh) << c.w << "x" << c.h;
  }
}

TEST(PreviewPicture, EachOutputPixelIsTheTruncatedMeanOfItsBlock) {
  // 2560x1440 → 1280x720: every output pixel is the mean of a 2x2 block.
  const std::uint32_t w = 2560, h = 1440;
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x % 2 == 0 ? 10 : 13);   // blue
      p[1] = static_cast<std::uint8_t>(y % 2 == 0 ? 100 : 0);   // green
      p[2] = static_cast<std::uint8_t>((x + y) % 2 ? 255 : 0);  // red
      p[3] = 7;
    }
  }
  const auto rgb = preview_rgb(bgra, w, h);
  ASSERT_EQ(rgb.size(), 1280u * 720u * 3u);
  for (std::size_t i : {std::size_t{0}, std::size_t{1280 * 360 + 640}, std::size_t{1280 * 720 - 1}}) {
    EXPECT_EQ(rgb[i * 3 + 0], 127) << i;  // (0 + 255 + 255 + 0) / 4
    EXPECT_EQ(rgb[i * 3 + 1], 50) << i;
    EXPECT_EQ(rgb[i * 3 + 2], 11) << i;  // (10 + 13 + 10 + 13) / 4 = 11.5
  }
  // A frame that fits keeps its pixels, channels reordered, alpha dropped.
  const std::vector<std::uint8_t> one = {1, 2, 3, 4};
  EXPECT_EQ(preview_rgb(one, 1, 1), (std::vector<std::uint8_t>{3, 2, 1}));
}

TEST(PreviewPicture, JpegDecodesAtTheShrunkSize) {
  struct Case {
    std::uint32_t w, h;
    int nw, nh;
  };
  for (const Case c : {Case{1, 1, 1, 1}, Case{1920, 1200, 1152, 720}, Case{640, 360, 640, 360}}) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(c.w) * c.h * 4, 200);
    const auto jpeg = encode_preview_jpeg(bgra, c.w, c.h);
    ASSERT_GT(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &sub, &space),
              0);
    tjDestroy(handle);
    EXPECT_EQ(width, c.nw);
    EXPECT_EQ(height, c.nh);
  }
  EXPECT_TRUE(encode_preview_jpeg({}, 0, 0).empty());
}

TEST(PreviewToken, ThirtyTwoLowercaseHexDigitsFreshEachTime) {
  const std::regex hex("^[0-9a-f]{32}$");
  const std::string a = make_preview_token();
  const std::string b = make_preview_token();
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(preview_address(9788, a), "http://127.0.0.1:9788/mjpeg/" + a);
}

// --- the capture's frame operation ---

struct SinkHarness {
  runtime::VirtualClock clock;
  std::shared_ptr<PreviewFrameChannel> frames = std::make_shared<PreviewFrameChannel>();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PreviewCoverState> covers =
      std::make_shared<PreviewCoverState>(new_compositor_state({}));
  PreviewCaptureSink sink{frames, stop, covers, clock};
  std::vector<std::uint8_t> pixels;

  // Delivers a w x h frame with `padding` bytes after each row; whether it
  // reached the channel (which is emptied).
  bool deliver(std::uint32_t w, std::uint32_t h, std::size_t padding = 0,
               CaptureControl* control = nullptr) {
    const std::size_t pitch = w * 4 + padding;
    pixels.assign(pitch * h, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w * 4; ++x) pixels[y * pitch + x] = static_cast<std::uint8_t>(y);
      for (std::size_t p = 0; p < padding; ++p) pixels[y * pitch + w * 4 + p] = 0xEE;
    }
    CapturedFrame frame{pixels.data(), w, h, pitch, PixelFormat::Bgra8, clock.now()};
    CaptureControl own;
    EXPECT_TRUE(sink.on_frame(frame, control != nullptr ? *control : own));
    PreviewFrame got;
    if (frames->receive(0ms, got) != PreviewFrameChannel::Wait::Frame) return false;
    last = std::move(got);
    return true;
  }
  PreviewFrame last;
};

TEST(PreviewSink, FramesCloserThanSixteenMillisecondsAreDropped) {
  SinkHarness h;
  std::vector<bool> taken;
  for (int i = 0; i < 6; ++i) {
    h.clock.advance(10ms);
    taken.push_back(h.deliver(4, 4));
  }
  // 10, 20 (taken: 20 > 15), 30, 40 (taken), ... relative to the last taken.
  EXPECT_EQ(taken, (std::vector<bool>{false, true, false, true, false, true}));
  h.clock.advance(15ms);
  EXPECT_FALSE(h.deliver(4, 4));  // 15 ms after the last taken
  h.clock.advance(1ms);
  EXPECT_TRUE(h.deliver(4, 4));  // 16 ms
  for (int i = 0; i < 3; ++i) {
    h.clock.advance(16ms);
    EXPECT_TRUE(h.deliver(4, 4));
  }
}

TEST(PreviewSink, PaddedRowsAreCompactedAndCoversDrawnOnlyWhenEnabled) {
  SinkHarness h;
  h.clock.advance(20ms);
  ASSERT_TRUE(h.deliver(8, 2, 12));
  ASSERT_EQ(h.last.pixels.size(), 8u * 2u * 4u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(h.last.pixels[i], 0) << i;
  for (std::size_t i = 32; i < 64; ++i) EXPECT_EQ(h.last.pixels[i], 1) << i;

  config::CoverSlot slot;
  slot.id = "a";
  slot.enabled = false;
  slot.w_pct = 50;
  slot.h_pct = 100;
  config::CoverFill::Color red{};
  red.r = 255;
  slot.fill.value = red;
  if (auto guard = h.covers->lock()) (**guard).slots = {slot};
  h.clock.advance(20ms);
  ASSERT_TRUE(h.deliver(8, 2));
  EXPECT_EQ(h.last.pixels[2], 0);  // a disabled slot draws nothing

  if (auto guard = h.covers->lock()) (**guard).slots[0].enabled = true;
  h.clock.advance(20ms);
  ASSERT_TRUE(h.deliver(8, 2));
  EXPECT_EQ(h.last.pixels[2], 255);             // left half red (B, G, R, A)
  EXPECT_EQ(h.last.pixels[0], 0);
  EXPECT_EQ(h.last.pixels[7 * 4 + 2], 0);       // right half untouched
}

TEST(PreviewSink, TheStopFlagHaltsTheCaptureAtTheNextFrame) {
  SinkHarness h;
  *h.stop = true;
  h.clock.advance(20ms);
  CaptureControl control;
  EXPECT_FALSE(h.deliver(4, 4, 0, &control));
  EXPECT_TRUE(control.halted());
}

TEST(PreviewSink, AtMostOneFrameWaitsForTheEncoder) {
  SinkHarness h;
  std::vector<std::uint8_t> pixels(16 * 4, 9);
  CapturedFrame frame{pixels.data(), 4, 4, 16, PixelFormat::Bgra8, {}};
  CaptureControl control;
  for (int i = 0; i < 3; ++i) {
    h.clock.advance(20ms);
    ASSERT_TRUE(h.sink.on_frame(frame, control));
  }
  PreviewFrame got;
  EXPECT_EQ(h.frames->receive(0ms, got), PreviewFrameChannel::Wait::Frame);
  EXPECT_EQ(h.frames->receive(0ms, got), PreviewFrameChannel::Wait::TimedOut);
  h.frames->close_sender();
  EXPECT_EQ(h.frames->receive(0ms, got), PreviewFrameChannel::Wait::Closed);
}

// Closing the game window ends the preview's capture, which says so at info
// level, as its start did; the preview does not go on with the screen.
TEST(PreviewCapture, TheGameWindowClosingLogsTheSessionClosed) {
  testing::LogCapture logs;
  auto hub = std::make_shared<PreviewHub>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto covers = std::make_shared<PreviewCoverState>(new_compositor_state({}));
  std::atomic<int> sessions{0};
  PreviewCaptureEnv env;
  env.open_source = [&sessions]() -> Result<std::unique_ptr<platform::capture::CaptureSource>,
                                            platform::capture::CaptureError> {
    ++sessions;
    platform::capture::SyntheticOptions options;
    options.width = 64;
    options.height = 36;
    options.script = {{3, platform::capture::ScriptClose{}}};
    return platform::capture::make_synthetic_capture(options);
  };
  env.find_game_window = [] { return std::optional<std::uint64_t>(42); };
  start_preview_capture(hub, stop, covers, 60, env);  // returns when the session has ended
  std::vector<std::pair<log::Level, std::string>> lines;
  for (const auto& record : logs.records_of("dusklanterns::recorder::wgc")) {
    lines.emplace_back(record.level, record.message);
  }
  EXPECT_EQ(lines, (std::vector<std::pair<log::Level, std::string>>{
                       {log::Level::Info, "WGC session started"},
                       {log::Level::Info, "WGC session closed"}}));
  EXPECT_EQ(sessions.load(), 1);
}

// --- the hub ---

TEST(PreviewHub, SlowClientsMissPicturesAndGoneClientsAreRemoved) {
  PreviewHub hub;
  auto slow = hub.subscribe();
  auto fast = hub.subscribe();
  auto gone = hub.subscribe();
  gone->close_receiver();
  int fast_got = 0;
  for (int i = 0; i < 5; ++i) {
    publish_preview_jpeg(hub, std::make_shared<const std::vector<std::uint8_t>>(1, i));
    PreviewPicture picture;
    if (fast->receive(0ms, picture) == PictureQueue::Wait::Picture) ++fast_got;
  }
  EXPECT_EQ(fast_got, 5);
  EXPECT_EQ(hub.subscriber_count(), 2u);
  PreviewPicture picture;
  ASSERT_EQ(slow->receive(0ms, picture), PictureQueue::Wait::Picture);
  EXPECT_EQ((*picture)[0], 0);
  ASSERT_EQ(slow->receive(0ms, picture), PictureQueue::Wait::Picture);
  EXPECT_EQ((*picture)[0], 1);
  EXPECT_EQ(slow->receive(0ms, picture), PictureQueue::Wait::TimedOut);
}

// --- the server ---

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connection to the server on `port`, once it accepts one (-1 after a minute).
int connect_to(std::uint16_t port) {
  int fd = -1;
  dl::testing::wait_until([&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    ::close(fd);
    fd = -1;
    return false;
  });
  return fd;
}

// Sends `request` and reads until the head is complete or the peer closes.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "no connection";
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

struct ServerHarness {
  // Starts once the server listens; a port another program took after
  // free_port() gives way to a new one.
  ServerHarness() {
    options.allowed_origins = {"http://localhost:1420"};
    token = make_preview_token();
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto listening = std::make_shared<std::promise<std::optional<std::string>>>();
      auto bound = listening->get_future();
      options.port = free_port();
      options.on_listening = [listening](const std::optional<std::string>& bind_error) {
        listening->set_value(bind_error);
      };
      server = std::thread([this] { mjpeg_preview_server(options, hub, stop, token); });
      if (!bound.get()) return;
      server.join();
    }
    ADD_FAILURE() << "no free port to listen on";
  }
  ~ServerHarness() {
    *stop = true;
    if (server.joinable()) server.join();
  }
  std::string get(const std::string& target, const std::string& headers = "",
                  const std::string& method = "GET") {
    return http_exchange(options.port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(options.port) + "\r\n" + headers + "\r\n");
  }
  PreviewServerOptions options;
  std::shared_ptr<PreviewHub> hub = std::make_shared<PreviewHub>();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::string token;
  std::thread server;
};

bool is_stream_head(const std::string& head) {
  return head.rfind("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n",
                    0) == 0;
}
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(PreviewServer, OnlyTheTokenPathIsServed) {
  ServerHarness s;
  std::string upper = s.token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string changed = s.token;
  changed[5] = changed[5] == '0' ? '1' : '0';
  struct Case {
    std::string target;
    bool streams;
  };
  const Case cases[] = {
      {"/mjpeg/" + s.token, true},         {"/mjpeg/" + s.token + "/", true},
      {"/mjpeg/" + s.token + "///", true}, {"/mjpeg/" + s.token + "?t=1", false},
      {"/mjpeg/", false},                  {"/", false},
      {"/mjpeg/" + changed, false},        {"/mjpeg/" + upper, false},
      {"/other/" + s.token, false},
  };
  for (const auto& c : cases) {
    const std::string got = s.get(c.target);
    if (c.streams) {
      EXPECT_TRUE(is_stream_head(got)) << c.target << "\n" << got;
    } else {
      EXPECT_EQ(got, kNotFound) << c.target;
    }
  }
  EXPECT_TRUE(is_stream_head(s.get("/mjpeg/" + s.token, "", "POST")));
  EXPECT_TRUE(is_stream_head(s.get("/mjpeg/" + s.token, "", "HEAD")));
  EXPECT_EQ(http_exchange(s.options.port, ""), kNotFound);  // an empty request
}

TEST(PreviewServer, AForeignHostIsRefused) {
  ServerHarness s;
  const std::string port = std::to_string(s.options.port);
  for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1:1", "localhost"}) {
    EXPECT_EQ(http_exchange(s.options.port,
                       "GET /mjpeg/" + s.token + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"),
              kNotFound)
        << host;
  }
  EXPECT_TRUE(is_stream_head(http_exchange(
      s.options.port, "GET /mjpeg/" + s.token + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n")));
}

TEST(PreviewServer, CorsHeadersOnlyForAnAllowedFirstOrigin) {
  ServerHarness s;
  const std::string target = "/mjpeg/" + s.token;
  const std::string cors = "Access-Control-Allow-Origin: http://localhost:1420\r\nVary: Origin\r\n";
  struct Case {
    std::string headers;
    bool cors;
  };
  const Case cases[] = {
      {"origin: http://localhost:1420\r\n", true},
      {"ORIGIN:   http://localhost:1420  \r\n", true},
      {"Origin: http://localhost:1421\r\n", false},
      {"Origin: HTTP://LOCALHOST:1420\r\n", false},
      {"Origin: http://evil\r\nOrigin: http://localhost:1420\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::string got = s.get(target, c.headers);
    ASSERT_TRUE(is_stream_head(got)) << c.headers;
    EXPECT_EQ(got.find(cors) != std::string::npos, c.cors) << c.headers;
    EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"),
              std::string::npos);
  }
}

TEST(PreviewServer, PublishedPicturesArriveAsParts) {
  ServerHarness s;
  const int fd = connect_to(s.options.port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /mjpeg/" + s.token + " HTTP/1.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Publish until the client has subscribed and received a part.
  std::string got;
  char buffer[4096];
  timeval limit{0, 50'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const std::string body = "JPEGBYTES";
  while (got.find("\r\n" + body + "\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    publish_preview_jpeg(*s.hub, std::make_shared<const std::vector<std::uint8_t>>(body.begin(),
                                                                                   body.end()));
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(got.find("\r\n\r\n--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 9\r\n\r\n" +
                     body + "\r\n"),
            std::string::npos)
      << got;
}

TEST(PreviewServer, APortInUseLogsTheBindErrorAndEnds) {
  testing::LogCapture logs;
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(holder, 1);
  socklen_t len = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &len);
  PreviewServerOptions options;
  options.port = ntohs(address.sin_port);
  mjpeg_preview_server(options, std::make_shared<PreviewHub>(),
                       std::make_shared<std::atomic<bool>>(false), "t");  // returns
  ::close(holder);
  EXPECT_TRUE(logged(logs, "MJPEG bind :" + std::to_string(options.port) + " failed: "));
}

// --- preview runs of the recorder ---

struct RecorderHarness {
  // On a port of its own unless one is given; a port another program took
  // after free_port() gives way to a new one at the first start.
  RecorderHarness() : RecorderHarness(free_port()) { own_port = true; }
  explicit RecorderHarness(std::uint16_t preview_port) : port(preview_port) {
    runtime = std::move(*runtime::Runtime::start({.worker_threads = 2}));
    make_recorder();
  }
  void make_recorder() {
    WgcRecorderEnv env;
    env.read_settings = [] {
      config::AppConfig settings;
      settings.recordings_dir = "/videos";
      return settings;
    };
    env.paths.cpu = [](std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path&,
                       const config::RecorderConfig&,
                       std::shared_ptr<CurrentFileSlot>) -> Result<FinishedRecording, BackendError> {
      while (!*stop) std::this_thread::sleep_for(5ms);
      return FinishedRecording{"/videos/a.mp4", {}};
    };
    env.paths.gpu = [](auto, const auto&, const auto&, auto) -> Result<FinishedRecording, BackendError> {
      return Err(BackendError{"no gpu"});
    };
    env.preview_capture.open_source = [] {
      platform::capture::SyntheticOptions options;
      options.width = 1920;
      options.height = 1080;
      options.frame_interval = 33ms;
      return Result<std::unique_ptr<platform::capture::CaptureSource>, platform::capture::CaptureError>(
          platform::capture::make_synthetic_capture(options));
    };
    env.preview_port = port;
    recorder = std::make_unique<WgcRecorder>(std::move(env), std::vector<config::CoverSlot>{});
  }
  ~RecorderHarness() {
    runtime->block_on(recorder->stop_preview());
    recorder.reset();
    runtime->shutdown();
  }
  std::string start() {
    auto address = runtime->block_on(recorder->start_preview());
    for (int attempt = 0; own_port && !started && attempt < 20 && !address &&
                          address.error().message.ends_with(": Address already in use");
         ++attempt) {
      recorder.reset();
      port = free_port();
      make_recorder();
      address = runtime->block_on(recorder->start_preview());
    }
    started = started || static_cast<bool>(address);
    EXPECT_TRUE(address);
    return address ? *address : std::string();
  }
  std::string target_of(const std::string& address) {
    return address.substr(address.find("/mjpeg/"));
  }
  std::uint16_t port;
  bool own_port = false;
  bool started = false;
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<WgcRecorder> recorder;
};

// A listener on a free loopback port, held by a forked child that acts as
// `uid` (the test's own user when 0 is not given as root): what another
// program squatting on the preview's port sees.
class PortSquatter {
 public:
  explicit PortSquatter(uid_t uid) {
    int ready[2];
    int ask[2];
    if (::pipe(ready) != 0 || ::pipe(ask) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      // Only system calls from here on. Writes the port once listening;
      // after a byte on `ask`, the number of connections it accepted.
      ::close(ready[0]);
      ::close(ask[1]);
      if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(2);
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof address;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 64) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        ::_exit(3);
      }
      const std::uint16_t port = ntohs(address.sin_port);
      if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
      char byte = 0;
      if (::read(ask[0], &byte, 1) != 1) ::_exit(5);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      std::uint32_t accepted = 0;
      while (::accept(fd, nullptr, nullptr) >= 0) ++accepted;
      (void)::write(ready[1], &accepted, sizeof accepted);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(ask[0]);
    ready_ = ready[0];
    ask_ = ask[1];
    if (child_ > 0 && ::read(ready_, &port_, sizeof port_) != sizeof port_) port_ = 0;
  }
  ~PortSquatter() {
    if (ask_ >= 0) ::close(ask_);
    if (ready_ >= 0) ::close(ready_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

  std::uint16_t port() const { return port_; }
  // The connections it was offered so far (it stops listening then).
  std::uint32_t connections() {
    std::uint32_t accepted = ~0u;
    const char byte = 1;
    if (::write(ask_, &byte, 1) == 1) (void)::read(ready_, &accepted, sizeof accepted);
    return accepted;
  }

 private:
  pid_t child_ = -1;
  int ready_ = -1;
  int ask_ = -1;
  std::uint16_t port_ = 0;
};

// Another program holding the preview's port: the start fails and says why,
// and the page is never pointed at whoever listens there (not even the
// stop's wake-up call reaches it).
void expect_start_refused_beside(PortSquatter& squatter) {
  ASSERT_NE(squatter.port(), 0);
  testing::LogCapture logs;
  RecorderHarness h(squatter.port());
  for (int start = 0; start < 2; ++start) {
    auto address = h.runtime->block_on(h.recorder->start_preview());
    ASSERT_FALSE(address) << *address;
    EXPECT_EQ(address.error().message, "the live preview cannot listen on 127.0.0.1:" +
                                           std::to_string(squatter.port()) +
                                           ": Address already in use");
    h.runtime->block_on(h.recorder->stop_preview());
  }
  EXPECT_TRUE(logged(logs, "MJPEG bind :" + std::to_string(squatter.port()) + " failed: "));
  EXPECT_EQ(squatter.connections(), 0u);
}

TEST(PreviewRun, AStartOnAPortAnotherProgramHoldsFails) {
  PortSquatter squatter(0);
  expect_start_refused_beside(squatter);
  // Once the port is free again, a start listens there.
  RecorderHarness h;
  const std::string address = h.start();
  EXPECT_EQ(address.rfind("http://127.0.0.1:" + std::to_string(h.port) + "/mjpeg/", 0), 0u);
}

TEST(PreviewRun, AStartOnAPortAnotherUserHoldsFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  PortSquatter squatter(65534);
  expect_start_refused_beside(squatter);
}

TEST(PreviewRun, FfmpegDecodesTheStreamAtTheShrunkSize) {
  RecorderHarness h;
  const std::string address = h.start();
  ASSERT_EQ(address.rfind("http://127.0.0.1:" + std::to_string(h.port) + "/mjpeg/", 0), 0u);
  const auto probe = testing::run_and_capture(
      {"ffprobe", "-v", "error", "-f", "mpjpeg", "-rw_timeout", "60000000", "-i", address,
       "-select_streams", "v:0", "-count_frames", "-read_intervals", "%+#3", "-show_entries",
       "stream=width,height,nb_read_frames", "-of", "csv=p=0"});
  EXPECT_EQ(probe.code, 0);
  EXPECT_EQ(probe.out.substr(0, 9), "1280,720,") << probe.out;
}

TEST(PreviewRun, ASecondStartRetiresTheFirstAddress) {
  RecorderHarness h;
  const std::string first = h.start();
  const std::string second = h.start();
  ASSERT_NE(first, second);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  EXPECT_EQ(http_exchange(h.port, "GET " + h.target_of(first) + " HTTP/1.1\r\n" + host + "\r\n"),
            kNotFound);
  EXPECT_TRUE(
      is_stream_head(http_exchange(h.port, "GET " + h.target_of(second) + " HTTP/1.1\r\n" + host + "\r\n")));
}

TEST(PreviewRun, StopWithoutAPreviewIsHarmlessAndAStopEndsTheServer) {
  RecorderHarness h;
  h.runtime->block_on(h.recorder->stop_preview());
  const std::string address = h.start();
  h.runtime->block_on(h.recorder->stop_preview());
  // The server thread has been joined: nobody listens any more.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(h.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(PreviewRun, ARecordingPausesThePreviewAndResumesItWithANewToken) {
  testing::LogCapture logs;
  RecorderHarness h;
  const std::string before = h.start();
  auto started = h.runtime->block_on(h.recorder->start_recording(std::nullopt, 0));
  ASSERT_TRUE(started);
  EXPECT_TRUE(logged(logs, "preview paused for recording"));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  auto stopped = h.runtime->block_on(h.recorder->stop_recording());
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(logged(logs, "preview resumed after recording"));
  // The resumed run listens again, but the earlier address is retired.
  EXPECT_EQ(http_exchange(h.port, "GET " + h.target_of(before) + " HTTP/1.1\r\n" + host + "\r\n"),
            kNotFound);
  const std::string after = h.start();
  EXPECT_TRUE(
      is_stream_head(http_exchange(h.port, "GET " + h.target_of(after) + " HTTP/1.1\r\n" + host + "\r\n")));
}

}  // namespace
}  // namespace dl::recorder
