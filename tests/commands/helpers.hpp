// Shared set-up of the commands tests: a runtime, a dispatcher and a way to
// wait for one answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "json/read.hpp"
#include "platform/dialog/dialog.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/sent_events.hpp"
#include "support/temp_dir.hpp"

namespace dl::commands::testing {

struct Answer {
  bool ok = false;
  std::string json;  // or, with a form, the body in that form
  std::string form;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  if (!a.form.empty()) return os << "ok (" << a.form << ") " << a.json.size() << " bytes";
  return os << (a.ok ? "ok " : "error ") << a.json;
}

// Answers every dialog with the next scripted path (none: cancelled) and
// keeps what each dialog asked.
class ScriptedDialogs final : public platform::Dialogs {
 public:
  platform::DialogAnswer pick(const platform::FileDialog& dialog) override {
    std::lock_guard lock(mutex);
    seen.push_back(dialog);
    if (answers.empty()) return std::nullopt;
    auto next = answers.front();
    answers.erase(answers.begin());
    return next;
  }
  std::mutex mutex;
  std::vector<std::optional<std::filesystem::path>> answers;
  std::vector<platform::FileDialog> seen;
};

class DispatcherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start({.worker_threads = 2});
    ASSERT_TRUE(started);
    runtime_ = std::move(*started);
    dispatcher_ = std::make_unique<Dispatcher>(runtime_->executor());
    data_ = tmp_.path();
    state_ = std::make_shared<state::AppState>();
    state_->app_data_dir = data_;
    state_->hide_to_tray_flag = runtime::make_atomic(false);
  }
  void TearDown() override {
    dispatcher_.reset();
    runtime_->shutdown();
  }

  void manage() { dispatcher_->manage(state_); }

  // Sends one request; nothing when the dispatcher did not take it.
  // `forms`: those the caller reads besides JSON text.
  std::optional<Answer> call_payload(std::string name,
                                     std::variant<json::Value, platform::BytesPayload> payload,
                                     std::vector<std::string> forms = {}) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    platform::InvokeRequest request;
    request.command = std::move(name);
    request.payload = std::move(payload);
    request.window_label = "main";
    request.app = handle_;
    request.forms = std::move(forms);
    request.responder = platform::Responder(
        [answered](bool ok, std::string json) { answered->set_value({ok, std::move(json), {}}); },
        [answered](std::string form, std::string body) {
          answered->set_value({true, std::move(body), std::move(form)});
        });
    if (!dispatcher_->invoke_handler(request)) return std::nullopt;
    // Generous: a loaded two-core machine moves a 64 MiB body slowly.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    return future.get();
  }
  std::optional<Answer> call(std::string name, std::string_view args_json,
                             std::vector<std::string> forms = {}) {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args) << args_json;
    return call_payload(std::move(name), args ? std::move(*args) : json::Value(), std::move(forms));
  }

  dl::test::TempDir tmp_{"dl-commands"};
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<dl::test::SentEvents> handle_ = std::make_shared<dl::test::SentEvents>();
  std::filesystem::path data_;
};

}  // namespace dl::commands::testing
