#include "shell/deep_links.hpp"

#include <gtest/gtest.h>

#include "commands/process_slots.hpp"
#include "support/log_capture.hpp"
#include "support/sent_events.hpp"

namespace dl::shell {
namespace {

using dl::test::SentEvents;

std::optional<std::string> take() {
  auto guard = commands::pending_shared_link().lock();
  return guard ? std::exchange(**guard, std::nullopt) : std::nullopt;
}

struct WindowLog {
  std::vector<std::string> calls;
  MainWindowOps ops() {
    MainWindowOps window;
    window.show = [this]() -> Result<void, std::string> {
      calls.push_back("show");
      return Err(std::string("no"));  // a failure does not stop the others
    };
    window.unminimize = [this]() -> Result<void, std::string> {
      calls.push_back("unminimize");
      return Ok{};
    };
    window.set_focus = [this]() -> Result<void, std::string> {
      calls.push_back("focus");
      return Ok{};
    };
    return window;
  }
};

TEST(AppLink, AcceptsOnlyOurSchemeAndGivesTheReason) {
  struct Case {
    std::string address;
    std::optional<std::string> stored;
    std::string reason;
  } cases[] = {
      {"dusklanterns://share/abc", "dusklanterns://share/abc", ""},
      {"DuskLanterns://share/Abc", "dusklanterns://share/Abc", ""},
      {"dusklanterns:share", "dusklanterns:share", ""},
      {"https://example.org/x", std::nullopt, "scheme \"https\" is not dusklanterns"},
      {"dusklanterns2://x", std::nullopt, "scheme \"dusklanterns2\" is not dusklanterns"},
      {"/home/user/video.mp4", std::nullopt, "not an address"},
      {"dusk lanterns://x", std::nullopt, "holds a blank or control character"},
      {"dusklanterns://a\nb", std::nullopt, "holds a blank or control character"},
      {"dusklanterns://\xff\xfe", std::nullopt, "not UTF-8"},
      {"dusklanterns://" + std::string(2048 - 15, 'a'), "dusklanterns://" + std::string(2033, 'a'), ""},
      {"dusklanterns://" + std::string(2048 - 14, 'a'), std::nullopt, "longer than 2048 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.substr(0, 40));
    auto link = parse_app_link(c.address);
    if (c.stored) {
      ASSERT_TRUE(link) << link.error();
      EXPECT_EQ(*link, *c.stored);
    } else {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error(), c.reason);
    }
  }
}

TEST(DeepLinks, FirstStartFillsTheSlotSilently) {
  take();
  testing::LogCapture logs;
  register_deep_link_listener({"--minimized", "https://x.org", "dusklanterns://share/1",
                               "dusklanterns://share/2"});
  EXPECT_EQ(take(), "dusklanterns://share/1");
  // The foreign address is refused with its reason.
  const auto refused = logs.messages_of("dusklanterns::deep_link");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], "refused link argument: scheme \"https\" is not dusklanterns");
  register_deep_link_listener({});
  EXPECT_EQ(take(), std::nullopt);
}

TEST(DeepLinks, ALaterStartHandsItsLinkAndBringsTheWindowForward) {
  take();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> slot;
    std::vector<std::string> events;
    std::size_t forward_count;  // show+unminimize+focus rounds
  } cases[] = {
      {{}, std::nullopt, {}, 1},
      {{"dusklanterns://share/a", "dusklanterns://share/b"},
       "dusklanterns://share/a",
       {R"(deep-link://new-url ["dusklanterns://share/a","dusklanterns://share/b"])",
        "shared-link null"},
       2},
      // Nothing but our own links, of bounded length, reaches the pages.
      {{"mailto:x@y"}, std::nullopt, {}, 1},
      {{"javascript:alert(1)", "dusklanterns://share/" + std::string(60'000, 'a'),
        "DuskLanterns://share/c"},
       "dusklanterns://share/c",
       {R"(deep-link://new-url ["dusklanterns://share/c"])", "shared-link null"},
       2},
  };
  for (const Case& c : cases) {
    SentEvents handle;
    WindowLog window;
    on_second_instance(c.args, &handle, window.ops());
    EXPECT_EQ(take(), c.slot);
    EXPECT_EQ(handle.lines(), c.events);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.forward_count; ++i) {
      expected.insert(expected.end(), {"show", "unminimize", "focus"});
    }
    EXPECT_EQ(window.calls, expected);
  }
}

TEST(DeepLinks, ANewLinkReplacesAnUnreadOneAndIsTakenOnce) {
  take();
  SentEvents handle;
  handle_shared_link("dusklanterns://share/old", &handle, {});
  handle_shared_link("dusklanterns://share/new", &handle, {});
  EXPECT_EQ(take(), "dusklanterns://share/new");
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_EQ(handle.lines(), (std::vector<std::string>{"shared-link null", "shared-link null"}));
}

}  // namespace
}  // namespace dl::shell
