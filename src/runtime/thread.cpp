#include "runtime/thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "base/debug_text.hpp"
#include "log/panic.hpp"

namespace dl::runtime {

// The handle is kept as unsigned long so that the header needs no <pthread.h>.
static_assert(std::is_same_v<pthread_t, unsigned long>);

namespace {

}  // namespace

std::string JoinError::text() const {
  if (panic_message) return "task panicked with message " + debug_quoted(*panic_message);
  return "task panicked (the payload is not text)";
}

std::string join_failure_text(std::string_view label, const JoinError& error) {
  return fmt::format("{}: {}", label, error.text());
}

struct Thread::State {
  std::string name;
  std::function<void()> body;
  std::optional<JoinError> failure;  // written by the thread before it ends
};

namespace {

void* thread_root(void* arg) {
  // The handle's reference keeps State alive only while the handle lives; the
  // thread holds its own.
  auto* owned = static_cast<std::shared_ptr<Thread::State>*>(arg);
  std::shared_ptr<Thread::State> state = std::move(*owned);
  delete owned;
  dl::log::set_thread_name(state->name);
  try {
    auto body = std::move(state->body);
    body();
  } catch (...) {
    dl::log::PanicInfo info = dl::log::current_panic_info();
    dl::log::report_panic(info);
    state->failure = JoinError{info.message};
  }
  return nullptr;
}

}  // namespace

Thread::Thread(unsigned long handle, std::shared_ptr<State> state)
    : handle_(handle), state_(std::move(state)) {}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), state_(std::move(other.state_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) detach();
    handle_ = std::exchange(other.handle_, 0);
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) detach();
}

bool Thread::joinable() const noexcept { return state_ != nullptr; }

Result<void, JoinError> Thread::join() {
  if (!joinable()) dl::panic("join on a thread that is not joinable");
  ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
  // pthread_join orders the thread's writes before this read.
  std::shared_ptr<State> state = std::move(state_);
  if (state->failure) return Err(*state->failure);
  return Ok();
}

void Thread::detach() {
  if (!joinable()) dl::panic("detach on a thread that is not joinable");
  ::pthread_detach(static_cast<pthread_t>(handle_));
  state_.reset();
}

Result<Thread, ThreadError> spawn_thread(ThreadOptions options, std::function<void()> body) {
  auto state = std::make_shared<Thread::State>();
  state->name = options.name;
  state->body = std::move(body);

  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  int rc = 0;
  if (options.stack_size != 0) rc = ::pthread_attr_setstacksize(&attr, options.stack_size);
  pthread_t handle{};
  auto* arg = new std::shared_ptr<Thread::State>(state);
  if (rc == 0) rc = ::pthread_create(&handle, &attr, &thread_root, arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return Err(ThreadError{
        fmt::format("failed to spawn thread '{}': {}", options.name, std::strerror(rc))});
  }
  return Thread(static_cast<unsigned long>(handle), std::move(state));
}

}  // namespace dl::runtime
