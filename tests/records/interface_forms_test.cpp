// Nested service and settings forms as the interface receives them: nulls that keep
// their keys, empty lists and maps, escapes, non-finite floats, held JSON sorted.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "config/settings_json.hpp"
#include "json/envelope.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "records/account.hpp"
#include "records/service.hpp"

namespace dl::records {
namespace {

template <typename T>
std::string text_of(const T& v) {
  auto t = json::write_text(v);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

void expect_has(const std::string& text, const std::string& part) {
  EXPECT_NE(text.find(part), std::string::npos) << part << "\n  in " << text;
}

TEST(InterfaceForms, AccountWithoutOptionalParts) {
  Account a;
  a.id = 4294967296;
  a.name = "Ana";
  a.email = "a@x";
  a.role = "user";
  a.storage = Storage{10, -1, std::nullopt};
  EXPECT_EQ(text_of(a),
            "{\"id\":4294967296,\"name\":\"Ana\",\"email\":\"a@x\",\"role\":\"user\","
            "\"release_channel\":null,\"plan\":null,\"storage\":{\"used_bytes\":10,"
            "\"reserved_bytes\":-1,\"limit_bytes\":null},\"guilds\":[],\"guild_limit\":null,"
            "\"notices\":[],\"entitlement\":null}");
  a.notices = {
      Notice{"billing", "warning", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  a.entitlement = Entitlement{"trial", std::nullopt, 3};
  a.plan = Plan{"Pro", "pro", 100, std::nullopt, 499, std::nullopt};
  const std::string t = text_of(a);
  expect_has(t,
             "\"plan\":{\"name\":\"Pro\",\"slug\":\"pro\",\"storage_gb\":100,"
             "\"retention_days\":null,\"price_monthly_cents\":499,\"price_yearly_cents\":null}");
  expect_has(t,
             "\"notices\":[{\"key\":\"billing\",\"severity\":\"warning\",\"subject\":null,"
             "\"deadline\":null,\"days_left\":null,\"action\":null}]");
  expect_has(t, "\"entitlement\":{\"source\":\"trial\",\"ends_at\":null,\"days_left\":3}}");
}

TEST(InterfaceForms, PageWithoutCursor) {
  json::Page<Recording> page;
  page.meta.deleted = {"c0"};
  EXPECT_EQ(text_of(page), "{\"data\":[],\"meta\":{\"next_cursor\":null,\"deleted\":[\"c0\"]}}");
}

TEST(InterfaceForms, RecordingMembers) {
  Recording r;
  r.id = "c1";
  r.title = std::string("a\nb\"c\td\x01/\xc3\xa9");
  r.deaths = std::vector<Death>{Death{std::nullopt, std::nullopt, 0, -5}};
  r.meta = *json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  r.lowest_hp_pct = std::numeric_limits<double>::quiet_NaN();
  r.stage_hp_pct = 12.5;
  const std::string t = text_of(r);
  expect_has(t, "\"title\":\"a\\nb\\\"c\\td\\u0001/\xc3\xa9\"");
  expect_has(t, "\"lowest_hp_pct\":null,\"stage_hp_pct\":12.5,\"phase\":null,");
  expect_has(t, "\"deaths\":[{\"name\":null,\"class\":null,\"at_ms\":0,\"spell_id\":-5}]");
  expect_has(t, "\"meta\":{\"a\":{\"c\":3,\"d\":2},\"b\":1}}");
  EXPECT_EQ(t.find("boss_totals"), std::string::npos);
  r.deaths = std::vector<Death>{};
  expect_has(text_of(r), "\"deaths\":[],");
  r.deaths.reset();
  expect_has(text_of(r), "\"deaths\":null,");
}

TEST(InterfaceForms, SettingsParts) {
  config::CoverSlot slot;
  slot.id = "s1";
  slot.x_pct = 0.1f;
  slot.w_pct = std::numeric_limits<float>::infinity();
  slot.h_pct = 76.0f;
  slot.fill.value = config::CoverFill::Blur{12};
  EXPECT_EQ(text_of(slot),
            "{\"id\":\"s1\",\"enabled\":true,\"x_pct\":0.1,\"y_pct\":0.0,\"w_pct\":null,"
            "\"h_pct\":76.0,\"fill\":{\"type\":\"blur\",\"radius\":12},"
            "\"keep_aspect_ratio\":false}");
  config::UploadQuietWindow window{"Nacht", "22:00", "06:00", {}};
  EXPECT_EQ(text_of(window),
            "{\"label\":\"Nacht\",\"start\":\"22:00\",\"end\":\"06:00\",\"days\":[]}");
  config::UserSettings settings;
  const std::string t = text_of(settings);
  expect_has(t, "\"cover_slots\":[],");
  expect_has(t, "\"activity_overrides\":{},");
  expect_has(t, "\"upload_quiet_windows\":[],");
  expect_has(t, "\"mic_device_id\":null,\"mic_volume\":1.0,\"desktop_volume\":1.0}");
}

}  // namespace
}  // namespace dl::records
