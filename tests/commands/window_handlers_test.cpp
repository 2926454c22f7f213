#include "commands/window_handlers.hpp"

#include <gtest/gtest.h>

#include "commands/helpers.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

class FakeWindow final : public platform::Window {
 public:
  FakeWindow(std::string label, Result<bool, std::string> minimized)
      : label_(std::move(label)), minimized_(std::move(minimized)) {}
  std::string label() const override { return label_; }
  Result<bool, std::string> is_minimized() override { return minimized_; }
  Result<void, std::string> hide() override {
    ++hides;
    return Err(std::string("cannot hide"));
  }
  int hides = 0;

 private:
  std::string label_;
  Result<bool, std::string> minimized_;
};

struct Outcome {
  bool prevented;
  int hides;
  int events;     // "window-hidden" emitted
  int exit_code;  // -1: no exit
  int confirm_calls;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "prevented=" << o.prevented << " hides=" << o.hides << " events=" << o.events
            << " exit=" << o.exit_code << " confirms=" << o.confirm_calls;
}

TEST(WindowEvents, CloseAndResizeFollowTheHideToTraySwitch) {
  using Kind = platform::WindowEvent::Kind;
  struct Case {
    const char* what;
    const char* label;
    Kind kind;
    bool minimized;
    std::optional<bool> hide_to_tray;  // none: state not managed
    bool user_quits;
    Outcome expected;
    std::optional<bool> tray_shown = std::nullopt;  // none: not known (counts as shown)
  };
  const Case cases[] = {
      {"minimised main", "main", Kind::Resized, true, false, true, {false, 0, 1, -1, 0}},
      {"minimised replay", "replay", Kind::Resized, true, false, true, {false, 0, 1, -1, 0}},
      {"restored", "main", Kind::Resized, false, false, true, {false, 0, 0, -1, 0}},
      {"replay closes whatever the switch",
       "replay",
       Kind::CloseRequested,
       false,
       true,
       true,
       {false, 0, 0, -1, 0}},
      {"hide to tray", "main", Kind::CloseRequested, false, true, true, {true, 1, 1, -1, 0}},
      {"quit", "main", Kind::CloseRequested, false, false, true, {false, 0, 0, 0, 1}},
      {"keep recording", "main", Kind::CloseRequested, false, false, false, {true, 0, 0, -1, 1}},
      {"before the state exists",
       "main",
       Kind::CloseRequested,
       false,
       std::nullopt,
       true,
       {false, 0, 0, 0, 1}},
      {"hide to tray, icon shown", "main", Kind::CloseRequested, false, true, true,
       {true, 1, 1, -1, 0}, true},
      {"hide to tray but no icon: quits", "main", Kind::CloseRequested, false, true, true,
       {false, 0, 0, 0, 1}, false},
      {"hide to tray but no icon: keep recording", "main", Kind::CloseRequested, false, true,
       false, {true, 0, 0, -1, 1}, false},
      // A window already gone: nothing to hide; a kept one is to open again.
      {"closed replay", "replay", Kind::Closed, false, true, true, {false, 0, 0, -1, 0}},
      {"closed, hidden to the tray", "main", Kind::Closed, false, true, true, {false, 0, 1, -1, 0}},
      {"closed while recording, hidden to the tray", "main", Kind::Closed, false, true, false,
       {false, 0, 1, -1, 0}, true},
      {"closed, quits", "main", Kind::Closed, false, false, true, {false, 0, 0, 0, 1}},
      {"closed, keep recording: opens again", "main", Kind::Closed, false, false, false,
       {true, 0, 0, -1, 1}},
      {"closed, no icon: quits", "main", Kind::Closed, false, true, true, {false, 0, 0, 0, 1},
       false},
      {"closed, no icon, keep recording: opens again", "main", Kind::Closed, false, true, false,
       {true, 0, 0, -1, 1}, false},
      {"closed before the state exists", "main", Kind::Closed, false, std::nullopt, true,
       {false, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto handle = std::make_shared<dl::test::SentEvents>();
    std::shared_ptr<state::AppState> state;
    if (c.hide_to_tray) {
      state = std::make_shared<state::AppState>();
      state->hide_to_tray_flag = runtime::make_atomic(*c.hide_to_tray);
      if (c.tray_shown) state->tray_shown = runtime::make_atomic(*c.tray_shown);
    }
    Outcome got{false, 0, 0, -1, 0};
    WindowHandlerDeps deps{state,
                           [&] {
                             ++got.confirm_calls;
                             return c.user_quits;
                           },
                           [&](int code) { got.exit_code = code; }, handle};
    FakeWindow window(c.label, c.minimized);
    platform::WindowEvent event{c.kind, &window, false};
    on_window_event(event, deps);
    got.prevented = event.close_prevented;
    got.hides = window.hides;
    for (const auto& [name, payload] : handle->events()) {
      EXPECT_EQ(name, "window-hidden");
      EXPECT_EQ(payload, "null");
      ++got.events;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(WindowEvents, FailedMinimisedQueryDoesNothing) {
  auto handle = std::make_shared<dl::test::SentEvents>();
  FakeWindow window("main", Err(std::string("unknown")));
  platform::WindowEvent event{platform::WindowEvent::Kind::Resized, &window, false};
  on_window_event(event, WindowHandlerDeps{nullptr, nullptr, nullptr, handle});
  EXPECT_TRUE(handle->events().empty());
}

TEST(IconScheme, PassesOnlyThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://dlicon.localhost/56/spell_fire.jpg?v=3", "/56/spell_fire.jpg"},
      {"http://dlicon.localhost/56/a%20b.jpg", "/56/a%20b.jpg"},
      {"http://dlicon.localhost", "/"},
      {"http://dlicon.localhost?x=1", "/"},
      {"dlicon://localhost/18/x.jpg#frag", "/18/x.jpg"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(icon_request_path(uri), path) << uri;
}

}  // namespace
}  // namespace dl::commands
