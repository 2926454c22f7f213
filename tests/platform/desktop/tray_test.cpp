#include "platform/tray/tray.hpp"

#include <gtest/gtest.h>

#include "support/bus_peers.hpp"
#include "support/private_bus.hpp"

namespace dl::platform {
namespace {

using dl::testing::call;
using dl::testing::Journal;
using dl::testing::TestWatcher;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
    client_ = dl::testing::client_connection(bus_.address());
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (client_) g_object_unref(client_);
  }

  std::unique_ptr<Tray> start() {
    TrayOptions options;
    options.bus_address = bus_.address();
    options.items = {{"show", "DuskLanterns anzeigen"}, {"quit", "Beenden"}};
    TrayHandlers handlers;
    handlers.on_click = [this](TrayHandlers::Button b) {
      clicks_.add(b == TrayHandlers::Button::Left     ? "left"
                  : b == TrayHandlers::Button::Middle ? "middle"
                                                      : "right");
    };
    handlers.on_menu = [this](const std::string& id) { menu_.add(id); };
    handlers.on_shown = [this](bool shown) { shown_.add(shown ? "shown" : "hidden"); };
    auto tray = start_tray(std::move(options), std::move(handlers));
    EXPECT_TRUE(tray) << (tray ? "" : tray.error());
    return tray ? std::move(*tray) : nullptr;
  }

  dl::testing::PrivateBus bus_;
  GDBusConnection* client_ = nullptr;
  Journal clicks_;
  Journal menu_;
  Journal shown_;
};

// The menu as the host reads it: {id, label} of the root's children.
std::vector<std::pair<int, std::string>> menu_items(GVariant* reply) {
  std::vector<std::pair<int, std::string>> items;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = "";
    g_variant_lookup(props, "label", "&s", &label);
    items.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return items;
}

TEST_F(TrayTest, RegistersWithAWatcherThatComesLaterAndServesItsMenu) {
  auto tray = start();
  ASSERT_TRUE(tray);
  // The tray host starts after the application: the item still registers.
  TestWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.registered.wait_count(1));
  EXPECT_EQ(watcher.registered.snapshot()[0], tray->service_name());
  const std::string service = tray->service_name();

  GVariant* icon = call(client_, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(icon, nullptr);
  GVariant* menu_path = nullptr;
  g_variant_get(icon, "(v)", &menu_path);
  const std::string path = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  g_variant_unref(icon);
  EXPECT_EQ(path, "/MenuBar");

  GVariant* layout = call(client_, service, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  const auto items = menu_items(layout);
  g_variant_unref(layout);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, "DuskLanterns anzeigen");
  EXPECT_EQ(items[1].second, "Beenden");

  // Only a click on an item counts; other events and unknown ids do nothing.
  struct Case {
    int id;
    const char* event;
  } cases[] = {{items[1].first, "hovered"}, {99, "clicked"}, {0, "clicked"},
               {items[1].first, "clicked"}, {items[0].first, "clicked"}};
  for (const Case& c : cases) {
    GVariant* done = call(client_, service, path.c_str(), "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", c.id, c.event, g_variant_new_int32(0), 0u));
    ASSERT_NE(done, nullptr) << c.event;
    g_variant_unref(done);
  }
  ASSERT_TRUE(menu_.wait_count(2));
  EXPECT_EQ(menu_.snapshot(), (std::vector<std::string>{"quit", "show"}));

  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
    GVariant* done = call(client_, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                          method, g_variant_new("(ii)", 10, 10));
    ASSERT_NE(done, nullptr) << method;
    g_variant_unref(done);
  }
  ASSERT_TRUE(clicks_.wait_count(3));
  EXPECT_EQ(clicks_.snapshot(), (std::vector<std::string>{"left", "middle", "right"}));
}

// Whether the icon shows follows the watcher: none at start (a desktop
// without a tray), one that comes later, and that one going away.
TEST_F(TrayTest, SaysWhetherAWatcherTookTheIcon) {
  auto tray = start();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->wait_known(std::chrono::seconds(60)));
  EXPECT_FALSE(tray->shown());
  ASSERT_TRUE(shown_.wait_count(1));
  {
    TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.registered.wait_count(1));
    ASSERT_TRUE(shown_.wait_count(2));
    EXPECT_TRUE(tray->shown());
  }
  ASSERT_TRUE(shown_.wait_count(3));
  EXPECT_FALSE(tray->shown());
  EXPECT_EQ(shown_.snapshot(), (std::vector<std::string>{"hidden", "shown", "hidden"}));
}

// With a watcher on the bus from the start, the first answer is "shown".
TEST_F(TrayTest, AWatcherThereFromTheStartShowsTheIcon) {
  TestWatcher watcher(bus_.address());
  auto tray = start();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->wait_known(std::chrono::seconds(60)));
  EXPECT_TRUE(tray->shown());
  EXPECT_EQ(shown_.snapshot(), std::vector<std::string>{"shown"});
}

TEST(TrayStart, FailsWithoutABus) {
  TrayOptions options;
  options.bus_address = "unix:path=/nonexistent/dl-bus-socket";
  auto tray = start_tray(std::move(options), {});
  EXPECT_FALSE(tray);
}

}  // namespace
}  // namespace dl::platform
