#include "commands/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "commands/command_error.hpp"
#include "commands/helpers.hpp"

namespace dl::commands {
namespace {

using testing::Answer;
using testing::DispatcherFixture;

// The names the interface calls are checked against its wrappers by the
// contract test (command_contract_test.cpp).
TEST(CommandTable, HoldsEachNameOnceWithItsMode) {
  std::set<std::string_view> names;
  for (const CommandInfo& info : command_list()) {
    EXPECT_TRUE(names.insert(info.name).second) << "twice: " << info.name;
    EXPECT_GE(info.name.size(), 6u) << info.name;
    EXPECT_LE(info.name.size(), 32u) << info.name;
  }
  for (std::string_view name : {"ui_log", "view_save", "cloud_login_battlenet_cancel",
                                "video_probe", "disk_status", "take_shared_link"}) {
    EXPECT_EQ(command_mode(name), Mode::Inline) << name;
  }
  for (std::string_view name : {"get_library_rev", "list_recordings", "reparse_spans",
                                "analysis_melee_hits", "create_clip", "is_game_running",
                                "check_folder",
                                // They wait for the desktop's opener to answer.
                                "reveal_in_explorer", "open_log_dir", "addon_open_folder"}) {
    EXPECT_EQ(command_mode(name), Mode::Task) << name;
  }
  EXPECT_EQ(command_mode("Get_library_rev"), std::nullopt);
}

TEST_F(DispatcherFixture, UnknownNamesAreLeftToTheShell) {
  for (const char* name : {"Get_recording", "get_recording ", "get_", "", "GET_LIBRARY_REV"}) {
    platform::InvokeRequest request;
    request.command = name;
    bool answered = false;
    request.responder = platform::Responder([&](bool, std::string) { answered = true; });
    EXPECT_FALSE(dispatcher_->invoke_handler(request)) << name;
    EXPECT_EQ(request.command, name);
    EXPECT_FALSE(request.responder.answered());
    request.responder.answer(true, "null");
    EXPECT_TRUE(answered);
  }
}

TEST_F(DispatcherFixture, ArgumentsAreExtractedWithTheFrameworkTexts) {
  manage();
  struct Case {
    const char* name;
    const char* args;
    Answer answer;
  };
  const Case cases[] = {
      {"get_recording",
       "{}",
       {false,
        R"("invalid args `id` for command `get_recording`: command get_recording missing required key id")"}},
      {"get_recording",
       R"({"id":5})",
       {false,
        R"("invalid args `id` for command `get_recording`: invalid type: integer `5`, expected a string")"}},
      {"get_recording",
       R"({"id":null})",
       {false,
        R"("invalid args `id` for command `get_recording`: invalid type: null, expected a string")"}},
      {"get_recording",
       R"({"id":"a","extra":[1,2]})",
       {false, R"("backend: library not open")"}},
      {"list_recordings", "{}", {false, R"("backend: library not open")"}},
      {"ui_log",
       "{}",
       {false,
        R"("invalid args `line` for command `ui_log`: command ui_log missing required key line")"}},
      {"ui_log",
       R"({"line":true})",
       {false,
        R"("invalid args `line` for command `ui_log`: invalid type: boolean `true`, expected a string")"}},
      {"ui_log", R"({"line":"hello","more":1})", {true, "null"}},
      {"analysis_convert_cancel", "{}", {true, "null"}},
      {"view_delete", R"({"id":"../x"})", {false, R"("backend: invalid view id: ../x")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(call(c.name, c.args), c.answer);
  }
}

TEST_F(DispatcherFixture, BytesPayloadFailsAtTheFirstKey) {
  manage();
  EXPECT_EQ(
      call_payload("ui_log", platform::BytesPayload{"abc"}),
      (Answer{
          false,
          R"("invalid args `line` for command `ui_log`: command ui_log expected a value for key line but the IPC call used a bytes payload")"}));
  // A command that reads no key does not care.
  EXPECT_EQ(call_payload("analysis_convert_cancel", platform::BytesPayload{"abc"}),
            (Answer{true, "null"}));
}

TEST_F(DispatcherFixture, StateBeforeItIsManaged) {
  EXPECT_EQ(
      call("views_list", "{}"),
      (Answer{
          false,
          R"("state not managed for field `state` on command `views_list`. You must call `.manage()` before using this command")"}));
  // Commands without a state parameter work from the start.
  EXPECT_EQ(call("ui_log", R"({"line":"x"})"), (Answer{true, "null"}));
  manage();
  EXPECT_EQ(call("views_list", "{}"), (Answer{true, "[]"}));
}

// A state without a recorder is what dlctl manages: the recorder's commands
// answer with an error instead of reaching through a null recorder.
TEST_F(DispatcherFixture, RecorderCommandsWithoutARecorderAnswerAnError) {
  manage();
  for (auto [name, args] : std::initializer_list<std::pair<const char*, const char*>>{
           {"start_preview", "{}"},
           {"stop_preview", "{}"},
           {"update_preview_cover_slots", R"({"slots":[]})"},
           {"start_recording", "{}"},
           {"stop_recording", "{}"},
           {"get_recording_status", "{}"}}) {
    EXPECT_EQ(call(name, args),
              (Answer{false, fmt::format("\"no recorder runs in this process: `{}` needs the "
                                         "running application\"",
                                         name)}))
        << name;
  }
}

TEST_F(DispatcherFixture, TaskCommandsAreAnsweredFromTheirTask) {
  // invoke_handler returns before the task has run; the bad argument is
  // answered on a worker thread.
  std::promise<std::thread::id> answered_on;
  platform::InvokeRequest request;
  request.command = "get_recording";
  request.payload = json::Value::object();
  request.responder = platform::Responder(
      [&](bool, std::string) { answered_on.set_value(std::this_thread::get_id()); });
  ASSERT_TRUE(dispatcher_->invoke_handler(request));
  auto future = answered_on.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST_F(DispatcherFixture, InlineCommandsAnswerBeforeReturning) {
  bool answered = false;
  platform::InvokeRequest request;
  request.command = "ui_log";
  request.payload = *json::parse(R"({"line":"x"})");
  request.responder = platform::Responder([&](bool ok, std::string json) {
    answered = true;
    EXPECT_TRUE(ok);
    EXPECT_EQ(json, "null");
  });
  ASSERT_TRUE(dispatcher_->invoke_handler(request));
  EXPECT_TRUE(answered);
}

TEST(CommandErrors, ReachTheInterfaceAsTheirErrorValues) {
  EXPECT_EQ(
      error_value(CommandError::backend("db lock: poisoned lock: another task failed inside")),
      R"("backend: db lock: poisoned lock: another task failed inside")");
  EXPECT_EQ(error_value(CommandError::io(std::error_code(ENOENT, std::system_category()))),
            R"x("No such file or directory (os error 2)")x");
  const std::string record =
      R"({"kind":"timeout","code":null,"status":null,"message":"timeout","details":null,"request_id":null})";
  EXPECT_EQ(error_value(CommandError::cloud(record)), record);
  EXPECT_EQ(error_value(CommandError::backend("a \"quoted\"\nline")),
            R"("backend: a \"quoted\"\nline")");
}

TEST(Responder, AnswersOnceAndNeverLeavesARequestHanging) {
  std::vector<std::string> sent;
  {
    platform::Responder responder([&](bool, std::string json) { sent.push_back(json); });
    responder.answer(true, "1");
    responder.answer(true, "2");
  }
  {
    platform::Responder dropped([&](bool ok, std::string json) {
      EXPECT_FALSE(ok);
      sent.push_back(json);
    });
    platform::Responder moved = std::move(dropped);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"1", R"("request dropped without an answer")"}));
}

}  // namespace
}  // namespace dl::commands
