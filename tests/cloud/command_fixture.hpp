// The set-up of the command tests against the fake service: the service
// client's test set-up (CloudTest) with a library in the data folder and a
// dispatcher that manages the state holding it, one command call through
// that dispatcher, and the library's SQL.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "cloud/cloud_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "commands/library_cell.hpp"
#include "json/read.hpp"
#include "library/db.hpp"
#include "platform/shell/shell.hpp"
#include "state/app_state.hpp"

namespace dl::commands::testing {

// A command's answer: its JSON text, ok or the error value.
struct Answer {
  bool ok = false;
  std::string json;
  bool operator==(const Answer&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "error ") << a.json;
}

class CommandFixture : public dl::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    state_ = std::make_shared<state::AppState>();
    state_->app_data_dir = settings_path().parent_path();
    state_->hide_to_tray_flag = runtime::make_atomic(false);
    std::filesystem::create_directories(state_->app_data_dir);
    auto library = open_library_cell(state_->app_data_dir / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    dispatcher_ = std::make_unique<Dispatcher>(runtime_->executor());
    dispatcher_->manage(state_);
  }
  void TearDown() override {
    dispatcher_.reset();
    CloudTest::TearDown();
  }

  // One call from the main window; waits up to a minute for its answer.
  Answer call(const std::string& name, std::string_view args = "{}") {
    using namespace std::chrono_literals;
    auto payload = json::parse(args);
    EXPECT_TRUE(payload) << args;
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    platform::InvokeRequest request;
    request.command = name;
    request.payload = payload ? std::move(*payload) : json::Value();
    request.window_label = "main";
    request.responder = platform::Responder([answered](bool ok, std::string json) {
      answered->set_value({ok, std::move(json)});
    });
    EXPECT_TRUE(dispatcher_->invoke_handler(request)) << name;
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << name;
      return {};
    }
    return future.get();
  }

  // Runs `text` on the library.
  void sql(const std::string& text) {
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    ASSERT_EQ(sqlite3_exec((*guard)->connection.get(), text.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK)
        << text;
  }
  std::uint64_t revision() {
    auto guard = state_->db->lock();
    return (*guard)->revision.load();
  }

  std::shared_ptr<state::AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace dl::commands::testing
