#include "recorder/session/game_recorder.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"
#include "platform/mp4/fmp4.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kTarget = "dusklanterns::recorder::wgc";
namespace fs = std::filesystem;

struct ColdRecording {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::future<RecordOutcome>> result;
};

struct ActiveRecording {
  std::optional<ColdRecording> cold;
  bool resume_preview = false;
};

// Runs `job` on the blocking pool of the current runtime, or in place when
// there is none; none when the job failed (its panic is reported there).
template <typename F, typename T = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<T>> blocking(F job) {
  if (runtime::Runtime* rt = runtime::Runtime::current()) {
    auto done = co_await rt->spawn_blocking(std::move(job));
    if (!done) co_return std::nullopt;
    co_return std::move(*done);
  }
  co_return job();
}

}  // namespace

struct WgcRecorder::State {
  WgcRecorderEnv env;
  runtime::AsyncMutex<std::unique_ptr<ArmedSession>> armed{nullptr};
  std::shared_ptr<runtime::PoisonableMutex<std::vector<config::CoverSlot>>> cover_slots;
  runtime::AsyncMutex<std::optional<ActiveRecording>> recording{std::nullopt};
  std::shared_ptr<CurrentFileSlot> current_file = std::make_shared<CurrentFileSlot>();
  std::once_flag no_arming_note;
  // The running recording's video before its start, ms; -1: none.
  std::atomic<std::int64_t> video_lead_ms{-1};

  // The live preview: the current run's stop flag, its server thread, the
  // clients of every run and the preview's own cover slots.
  std::mutex preview_stop_mutex;
  StopFlag preview_stop = std::make_shared<std::atomic<bool>>(false);
  runtime::AsyncMutex<std::optional<runtime::Thread>> preview_server{std::nullopt};
  std::shared_ptr<PreviewHub> preview_hub = std::make_shared<PreviewHub>();
  std::shared_ptr<PreviewCoverState> preview_covers;

  config::RecorderConfig recorder_settings(fs::path* recordings_dir) {
    config::AppConfig settings = env.read_settings ? env.read_settings() : config::AppConfig{};
    if (recordings_dir != nullptr) *recordings_dir = settings.recordings_dir;
    config::RecorderConfig recorder = std::move(settings.recorder);
    if (auto guard = cover_slots->lock()) recorder.cover_slots = **guard;
    return recorder;
  }

  void set_current_file(std::optional<std::string> path) {
    if (auto guard = current_file->lock()) **guard = std::move(path);
  }
};

namespace {

// Why nothing can be written into `target` (or the folders that would be
// made for it), when the folder says so already: a file in the place of a
// folder, a read-only drive, or a folder of the recordings closed to this
// user. None when the start may go on (what cannot be told here fails at
// the file's first write).
std::optional<std::string> refused_folder(const fs::path& target, const fs::path& recordings) {
  std::error_code ec;
  fs::path existing = target;
  while (!existing.empty() && !fs::exists(fs::symlink_status(existing, ec)) &&
         existing.has_parent_path() && existing.parent_path() != existing) {
    existing = existing.parent_path();
  }
  const auto said = [&](int error) {
    return fmt::format("cannot write {}: {}", target.string(), std::strerror(error));
  };
  if (!fs::exists(existing, ec)) return std::nullopt;
  if (!fs::is_directory(existing, ec)) return said(ENOTDIR);
  struct statvfs volume {};
  if (::statvfs(existing.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) {
    return said(EROFS);
  }
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    const int error = errno;
    const fs::path inside = existing.lexically_relative(recordings);
    const bool ours = !inside.empty() && *inside.begin() != "..";
    if (error == EROFS || (error == EACCES && ours)) return said(error);
  }
  return std::nullopt;
}

}  // namespace

WgcRecorder::WgcRecorder(WgcRecorderEnv env, std::vector<config::CoverSlot> initial_cover_slots)
    : state_(std::make_shared<State>()) {
  state_->env = std::move(env);
  state_->preview_covers =
      std::make_shared<PreviewCoverState>(new_compositor_state(initial_cover_slots));
  state_->cover_slots = std::make_shared<runtime::PoisonableMutex<std::vector<config::CoverSlot>>>(
      std::move(initial_cover_slots));
}

WgcRecorder::~WgcRecorder() {
  // A preview still running ends by itself once its flag is set.
  std::lock_guard lock(state_->preview_stop_mutex);
  *state_->preview_stop = true;
}

boost::asio::awaitable<bool> WgcRecorder::is_recording() {
  auto guard = co_await state_->recording.lock();
  // A recording that stopped at a failed write records nothing any more.
  co_return guard->has_value() && !write_failure();
}

std::optional<std::string> WgcRecorder::write_failure() {
  if (!state_->env.write_failure) return std::nullopt;
  return state_->env.write_failure->reason();
}

std::optional<std::int64_t> WgcRecorder::video_lead_ms() {
  const std::int64_t lead = state_->video_lead_ms.load();
  if (lead < 0) return std::nullopt;
  return lead;
}

std::optional<std::string> WgcRecorder::status_text() {
  auto guard = state_->current_file->lock();
  if (!guard) return std::nullopt;
  return **guard;
}

void WgcRecorder::update_cover_slots(std::vector<config::CoverSlot> slots) {
  if (auto guard = state_->preview_covers->lock()) (**guard).slots = slots;
  if (auto guard = state_->cover_slots->lock()) **guard = std::move(slots);
}

boost::asio::awaitable<Result<std::string, BackendError>> WgcRecorder::start_preview() {
  std::shared_ptr<State> s = state_;
  // 1. At most one preview runs.
  co_await stop_preview();
  // 2. and 3. A fresh stop flag.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(s->preview_stop_mutex);
    s->preview_stop = stop;
  }
  // 4. to 6. A fresh token, the capture thread (not kept) and the server.
  const std::string token = make_preview_token();
  auto spawn = [](std::function<void()> body) {
    auto thread = runtime::spawn_thread({}, std::move(body));
    if (!thread) throw std::runtime_error("failed to spawn thread");
    return std::move(*thread);
  };
  spawn([hub = s->preview_hub, stop, covers = s->preview_covers,
         capture = s->env.preview_capture] {
    start_preview_capture(hub, stop, covers, 30, capture);
  }).detach();
  // The address is answered once the stream listens, so that an image
  // pointed at it at once does not meet a refused connection. A port it
  // could not bind (another program holds it) is an error: the address
  // would lead the page to whoever listens there instead.
  auto listening = std::make_shared<std::promise<std::optional<std::string>>>();
  std::shared_future<std::optional<std::string>> bound = listening->get_future().share();
  PreviewServerOptions options{
      s->env.preview_port, s->env.preview_origins,
      [listening](const std::optional<std::string>& bind_error) {
        listening->set_value(bind_error);
      }};
  runtime::Thread server = spawn([options, hub = s->preview_hub, stop, token] {
    mjpeg_preview_server(options, hub, stop, token);
  });
  // The server tells on every path, so this wait ends.
  auto wait_bound = [bound] { return bound.get(); };
  auto bind_error = co_await blocking(std::move(wait_bound));
  if (!bind_error || *bind_error) {
    {
      std::lock_guard lock(s->preview_stop_mutex);
      *stop = true;  // the capture thread ends at its next frame
    }
    if (server.joinable()) {
      auto handle = std::make_shared<runtime::Thread>(std::move(server));
      auto join = [handle] {
        (void)handle->join();
        return true;
      };
      (void)co_await blocking(std::move(join));
    }
    const std::string reason = bind_error ? **bind_error : std::string("no answer from its thread");
    co_return Err(BackendError{fmt::format("the live preview cannot listen on 127.0.0.1:{}: {}",
                                           s->env.preview_port, reason)});
  }
  // 7. An earlier handle is dropped without joining.
  {
    auto slot = co_await s->preview_server.lock();
    if (*slot && (*slot)->joinable()) (*slot)->detach();
    *slot = std::move(server);
  }
  co_return preview_address(s->env.preview_port, token);
}

boost::asio::awaitable<void> WgcRecorder::stop_preview() {
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard lock(s->preview_stop_mutex);
    *s->preview_stop = true;
  }
  auto slot = co_await s->preview_server.lock();
  std::optional<runtime::Thread> server = std::exchange(*slot, std::nullopt);
  // Wake the accept loop; a failure is ignored (it polls anyway). Only a
  // server of ours holds the port then: no other program's listener is
  // ever connected to.
  if (server && server->joinable()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(s->env.preview_port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
  }
  if (server && server->joinable()) {
    auto handle = std::make_shared<runtime::Thread>(std::move(*server));
    auto join = [handle] {
      (void)handle->join();
      return true;
    };
    (void)co_await blocking(std::move(join));
  }
}


boost::asio::awaitable<void> WgcRecorder::set_armed(bool armed) {
  std::shared_ptr<State> s = state_;
  // 1. Nothing changes while a recording runs.
  {
    auto recording = co_await s->recording.lock();
    if (recording->has_value()) co_return;
  }
  // 2. Anything to change?
  {
    auto session = co_await s->armed.lock();
    const bool alive = *session && (*session)->alive();
    if (!*session && !armed) co_return;
    if (alive && armed) co_return;
  }
  // 3. and 4. The settings decide whether a session is wanted.
  const config::RecorderConfig settings = s->recorder_settings(nullptr);
  const std::uint32_t lead = settings.lead_in_secs;
  bool wanted = armed && lead != 0 && settings.encoder != "cpu" &&
                settings.record_mode != config::RecorderMode::CpuCompatibility;
  if (wanted && !s->env.arm) {
    std::call_once(s->no_arming_note, [] {
      DL_INFO(kTarget, "no armed capture session in this build — recordings start cold");
    });
    wanted = false;
  }
  // 5. Drop a session that ended or is no longer wanted.
  {
    auto session = co_await s->armed.lock();
    if (*session && !(*session)->alive()) {
      DL_INFO(kTarget, "armed capture ended on its own — dropping it");
      std::unique_ptr<ArmedSession> old = std::move(*session);
      old->end();
    }
    if (!wanted) {
      if (*session) {
        std::unique_ptr<ArmedSession> old = std::move(*session);
        old->end();
        DL_INFO(kTarget, "capture disarmed");
      }
      co_return;
    }
    if (*session) co_return;
  }
  // 6. Start a session without holding a lock.
  auto start = [arm = s->env.arm, settings, lead] { return arm(settings, lead); };
  auto started = co_await blocking(std::move(start));
  // 7. Outcome.
  if (!started) {
    DL_WARN(kTarget, "arming task failed: {}", "the task panicked");
    co_return;
  }
  if (!*started) {
    DL_WARN(kTarget, "could not arm capture ({}) — recording without a lead-in",
            "backend: " + started->error());
    co_return;
  }
  std::unique_ptr<ArmedSession> fresh = std::move(**started);
  {
    auto recording = co_await s->recording.lock();
    auto session = co_await s->armed.lock();
    if (recording->has_value() || *session) {
      DL_INFO(kTarget, "discarding a capture session that lost its race");
    } else {
      DL_INFO(kTarget, "capture armed with a {} s lead-in", lead);
      *session = std::move(fresh);
      co_return;
    }
  }
  fresh->end();
}

boost::asio::awaitable<Result<void, BackendError>> WgcRecorder::start_recording(
    std::optional<std::string> folder, std::uint32_t lead_in_secs) {
  std::shared_ptr<State> s = state_;
  // 1. The recording lock is held to the end.
  auto recording = co_await s->recording.lock();
  if (recording->has_value()) co_return Err(BackendError{"already recording"});
  // 2. and 3. A running preview pauses for the recording.
  bool preview_was_running = false;
  {
    auto server = co_await s->preview_server.lock();
    preview_was_running = server->has_value();
  }
  if (preview_was_running) {
    co_await stop_preview();
    DL_INFO(kTarget, "preview paused for recording");
  }
  if (s->env.write_failure) s->env.write_failure->clear();
  // 4. Settings and the recording folder.
  fs::path recordings_dir;
  config::RecorderConfig settings = s->recorder_settings(&recordings_dir);
  fs::path target = recordings_dir;
  if (folder && !folder->empty()) target /= *folder;
  // A folder that refuses the file is the recording's first refused write:
  // said here once, and nothing is started.
  if (const std::optional<std::string> refused = refused_folder(target, recordings_dir)) {
    DL_ERROR(kTarget, "recording stopped at its first failed write: {}", *refused);
    if (s->env.write_refused) {
      s->env.write_refused(*refused);
    } else if (s->env.write_failure) {
      s->env.write_failure->raise(*refused);
    }
    co_return Err(BackendError{*refused});
  }

  // 5. to 7. A start in an alive armed session.
  {
    auto session = co_await s->armed.lock();
    if (*session && (*session)->alive()) {
      ArmedSession* armed = session->get();
      const auto limit = s->env.armed_start_limit;
      auto ask = [armed, target, lead_in_secs, limit] {
        return armed->start(target, lead_in_secs, limit);
      };
      auto reply = co_await blocking(std::move(ask));
      std::string failure = "recording did not start";
      if (reply && *reply) {
        s->set_current_file(utf8_lossy((*reply)->file_path));
        *recording = ActiveRecording{std::nullopt, preview_was_running};
        s->video_lead_ms.store(static_cast<std::int64_t>((*reply)->lead_in_ms));
        DL_INFO(kTarget, "recording started with {:.2f} s lead-in → {}",
                static_cast<double>((*reply)->lead_in_ms) / 1000.0, (*reply)->file_path);
        co_return Ok();
      }
      if (reply) failure = reply->error();
      DL_WARN(kTarget, "armed start failed ({}) — falling back to a cold start",
              "backend: " + failure);
    }
  }

  // 8. Cold start on a record-backend thread.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<RecordOutcome> promise;
  auto result = std::make_shared<std::future<RecordOutcome>>(promise.get_future());
  RecordJob job{std::move(settings), target, stop, s->current_file, std::move(promise)};
  s->set_current_file(std::nullopt);
  RecordPaths paths = s->env.paths;
  std::thread([job = std::move(job), paths = std::move(paths)]() mutable {
    try {
      select_record_backend(std::move(job), paths);
    } catch (...) {
      log::report_current_panic();
    }
  }).detach();
  *recording = ActiveRecording{ColdRecording{stop, result}, preview_was_running};
  s->video_lead_ms.store(0);
  DL_INFO(kTarget, "WGC recording started (cold, no lead-in)");
  co_return Ok();
}

boost::asio::awaitable<Result<FinishedRecording, BackendError>> WgcRecorder::stop_recording() {
  co_return co_await finish(true);
}

boost::asio::awaitable<Result<FinishedRecording, BackendError>> WgcRecorder::discard_recording() {
  co_return co_await finish(false);
}

boost::asio::awaitable<Result<FinishedRecording, BackendError>> WgcRecorder::finish(bool keep) {
  std::shared_ptr<State> s = state_;
  // 1. and 2.
  s->set_current_file(std::nullopt);
  s->video_lead_ms.store(-1);
  std::optional<ActiveRecording> taken;
  {
    auto recording = co_await s->recording.lock();
    taken = std::exchange(*recording, std::nullopt);
  }
  if (!taken) co_return Err(BackendError{"not recording"});
  if (s->env.write_failure) s->env.write_failure->clear();

  Result<FinishedRecording, BackendError> outcome = Err(BackendError{"recording did not finish"});
  if (taken->cold) {
    // 3. A cold recording: raise its stop flag and wait for its thread's result.
    *taken->cold->stop = true;
    const auto limit = s->env.stop_limit;
    auto wait = [result = taken->cold->result, limit]() -> std::optional<RecordOutcome> {
      if (!result->valid()) return std::nullopt;
      if (result->wait_for(limit) != std::future_status::ready) return std::nullopt;
      try {
        return result->get();
      } catch (const std::future_error&) {
        return std::nullopt;  // the thread went away without a result
      }
    };
    std::optional<std::optional<RecordOutcome>> got = co_await blocking(std::move(wait));
    if (got && *got) {
      if (**got) {
        outcome = std::move(***got);
      } else {
        outcome = Err(BackendError{(**got).error()});
      }
    } else if (taken->cold->result->valid() && taken->cold->result->wait_for(std::chrono::seconds(
                                                   0)) != std::future_status::ready) {
      DL_ERROR(kTarget, "cold recording did not finish within {} s — giving up on it",
               std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      outcome = Err(BackendError{"recording thread did not finish in time"});
    } else {
      outcome = Err(BackendError{"recording thread dropped sender"});
    }
  } else {
    // 4. A recording in the armed session; the session stays armed.
    auto session = co_await s->armed.lock();
    if (!*session) {
      outcome = Err(BackendError{"armed session vanished mid-recording"});
    } else {
      ArmedSession* armed = session->get();
      const auto limit = s->env.stop_limit;
      auto ask = [armed, limit]() -> Result<FinishedRecording, BackendError> {
        auto reply = armed->stop(limit);
        if (!reply) {
          if (auto claimed = armed->claim_finished()) return std::move(*claimed);
          return Err(BackendError{"encode thread is gone"});
        }
        if (reply->kind == ArmedStopReply::Kind::Finished && reply->finished) {
          return std::move(*reply->finished);
        }
        if (auto claimed = armed->claim_finished()) return std::move(*claimed);
        if (reply->kind == ArmedStopReply::Kind::Failed) {
          return Err(BackendError{"stop recording: " + reply->error});
        }
        return Err(BackendError{"recording did not finish"});
      };
      auto got = co_await blocking(std::move(ask));
      if (got) outcome = std::move(*got);
    }
  }
  if (taken->resume_preview) {
    if (auto resumed = co_await start_preview(); resumed) {
      DL_INFO(kTarget, "preview resumed after recording");
    } else {
      DL_WARN(kTarget, "preview not resumed after recording: {}", resumed.error().message);
    }
  }
  if (!outcome || !keep) co_return outcome;

  // 5. The finished file: rewritten into a plain MP4 when still fragmented,
  // its fragments then folded into one mdat so that a player reaches the moov
  // behind it with one jump instead of walking every former fragment.
  DL_INFO(kTarget, "WGC recording saved to {}", outcome->file_path);
  const fs::path file = outcome->file_path;
  if (platform::mp4::probe_fmp4(file)) {
    const auto began = std::chrono::steady_clock::now();
    auto rewrite = [file]() -> Result<void, platform::mp4::Fmp4Error> {
      auto duration = platform::mp4::defragment_fmp4(file);
      if (!duration) return Err(std::move(duration).error());
      auto folded = platform::mp4::coalesce_fmp4(file);
      if (!folded) return Err(std::move(folded).error());
      return Ok();
    };
    auto rewritten = co_await blocking(std::move(rewrite));
    if (!rewritten) {
      DL_WARN(kTarget, "defragment task: {}", "the task panicked");
    } else if (!*rewritten) {
      DL_WARN(kTarget, "{}", rewritten->error().text());
    } else {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
      DL_INFO(kTarget, "defragmented in {} ms", spent.count());
    }
  }
  co_return outcome;
}

}  // namespace dl::recorder
