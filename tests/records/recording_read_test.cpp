// Reading the service's recording record back from answer text: object and array
// forms, defaults, nulls and the exact error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/envelope.hpp"
#include "json/record.hpp"
#include "records/service.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

// One element per key, in declaration order, every value set.
const std::vector<std::string>& full_elements() {
  static const std::vector<std::string> elements = {
      R"("c1")",
      R"("0b7c2f1e-0000-4000-8000-000000000001")",
      R"("p1")",
      "7",
      "3",
      R"("Tuesday")",
      "42",
      R"("Ayla")",
      R"("Mage")",
      "9",
      R"("Boss")",
      R"("ready")",
      "null",
      "true",
      R"("2026-12-01T00:00:00Z")",
      "true",
      "false",
      R"("raid")",
      R"("retail")",
      "2902",
      "2657",
      "null",
      R"("mythic")",
      "16",
      "null",
      R"("kill")",
      "12.5",
      "40",
      R"({"id":2,"name":"P2"})",
      R"([{"name":"A","class":"Mage","at_ms":1000,"spell_id":5}])",
      "1",
      R"("2026-12-01T20:00:00Z")",
      R"("2026-12-01T19:59:00Z")",
      R"("2026-12-01T20:00:05Z")",
      R"("2026-12-01T20:05:00Z")",
      "300000",
      "1048576",
      R"("https://t/1.jpg")",
      "null",
      R"("https://s/c1")",
      R"("https://wcl/r/1")",
      "true",
      "null",
      R"(["k1"])",
      R"(["v1","v2"])",
      R"({"edit":true,"delete":false,"share":true,"clip":true,"view_analysis":true,"lock":false})",
      R"("2026-12-01T20:06:00Z")",
      R"("2026-12-01T20:07:00Z")",
      R"({"pull_number":3})",
      R"({"pulls":4,"duration_ms":900000,"deaths":12,"killed":true})"};
  return elements;
}

std::string array_of(std::size_t count) {
  std::string text = "[";
  for (std::size_t idx = 0; idx < count; ++idx) {
    if (idx > 0) text += ",";
    text += full_elements()[idx];
  }
  return text + "]";
}

std::string error_of(const std::string& text) { return dl::test::error_of<Recording>(text); }
using dl::test::Case;

constexpr const char* kRequired =
    R"("id":"c","status":"ready","is_public":false,"content_type":"raid")";

TEST(RecordingRead, FullArrayMatchesObjectAndWritesBack) {
  ASSERT_EQ(full_elements().size(), 50u);
  auto from_array = json::from_text<Recording>(array_of(50));
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(from_array->pull_number, 3);
  EXPECT_EQ(from_array->shared_until, "2026-12-01T00:00:00Z");
  ASSERT_TRUE(from_array->deaths);
  ASSERT_EQ(from_array->deaths->size(), 1u);
  EXPECT_EQ((*from_array->deaths)[0].class_name, "Mage");
  ASSERT_TRUE(from_array->permissions);
  EXPECT_FALSE(from_array->permissions->remove);
  ASSERT_TRUE(from_array->boss_totals);
  EXPECT_TRUE(from_array->boss_totals->killed);

  std::string written;
  write_cloud_recording_json(written, *from_array);
  auto again = json::from_text<Recording>(written);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *from_array);
}

TEST(RecordingRead, ArrayLengths) {
  struct Case {
    std::size_t count;
    const char* error;
  };
  const Case cases[] = {
      {50, "ok"},
      {49, "ok"},
      {48, "ok"},
      {47, "invalid length 47, expected struct Recording with 50 elements"},
      {45, "invalid length 45, expected struct Recording with 50 elements"},
      // perspective_ids (44) defaults; permissions (45) does not
      {44, "invalid length 45, expected struct Recording with 50 elements"},
      // analysis_public and locked default; content_type (17) does not
      {15, "invalid length 17, expected struct Recording with 50 elements"},
      // shared_until (14) defaults too
      {14, "invalid length 17, expected struct Recording with 50 elements"},
      {0, "invalid length 0, expected struct Recording with 50 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(error_of(array_of(c.count)), c.error);
  }
  EXPECT_EQ(error_of("[" + array_of(50).substr(1, array_of(50).size() - 2) + ",1]"),
            "trailing characters");
}

TEST(RecordingRead, ObjectDefaultsAndNulls) {
  auto minimal = json::from_text<Recording>(std::string("{") + kRequired + "}");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_FALSE(minimal->analysis_public);
  EXPECT_FALSE(minimal->locked);
  EXPECT_EQ(minimal->game_version, "");
  EXPECT_EQ(minimal->share_url, "");
  EXPECT_FALSE(minimal->advanced_combatlog_enabled);
  EXPECT_TRUE(minimal->clip_ids.empty());
  EXPECT_FALSE(minimal->deaths);
  EXPECT_FALSE(minimal->meta);

  struct Case {
    const char* member;
    const char* error;
  };
  const Case cases[] = {
      {R"("shared_until":null)", "ok"},
      {R"("fight_started_at":null,"fight_ended_at":null)", "ok"},
      {R"("meta":null,"boss_totals":null)", "ok"},
      {R"("deaths":[])", "ok"},
      {R"("meta":[1,"x"])", "ok"},
      {R"("unknown":{"deep":[1,2,{"x":null}]})", "ok"},
      {R"("analysis_public":null)", "invalid type: null, expected a boolean"},
      {R"("locked":null)", "invalid type: null, expected a boolean"},
      {R"("game_version":null)", "invalid type: null, expected a string"},
      {R"("share_url":null)", "invalid type: null, expected a string"},
      {R"("clip_ids":null)", "invalid type: null, expected a sequence"},
      {R"("pull_number":1.0)", "invalid type: floating point `1.0`, expected i64"},
      {R"("pull_number":1e3)", "invalid type: floating point `1000.0`, expected i64"},
      {R"("pull_number":9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("lowest_hp_pct":7)", "ok"},
      {R"("locked":true,"locked":false)", "duplicate field `locked`"},
      {R"("deaths":[{"name":"A"}])", "missing field `at_ms`"},
      {R"("deaths":[["A","Mage",5]])", "invalid length 3, expected struct Death with 4 elements"},
      {R"("deaths":["A"])", "invalid type: string \"A\", expected struct Death"},
      {R"("deaths":[["A","Mage",5,null]])", "ok"},
      {R"("permissions":[true,false,true,true,true])", "ok"},
      {R"("permissions":{"edit":true,"delete":false,"share":true,"clip":true,"view_analysis":true})",
       "ok"},
      {R"("permissions":[true,false,true,true])",
       "invalid length 4, expected struct RecordingPermissions with 6 elements"},
      {R"("phase":[1])", "invalid length 1, expected struct Phase with 2 elements"},
      {R"("boss_totals":[1,2,3])", "invalid length 3, expected struct BossTotals with 4 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(error_of(std::string("{") + kRequired + "," + c.member + "}"), c.error);
  }
}

TEST(RecordingRead, RequiredKeysAndWrongShapes) {
  const Case cases[] = {
      {R"({"status":"ready","is_public":false,"content_type":"raid"})", "missing field `id`"},
      {R"({"id":"c","is_public":false,"content_type":"raid"})", "missing field `status`"},
      {R"({"id":"c","status":"ready","content_type":"raid"})", "missing field `is_public`"},
      {R"({"id":"c","status":"ready","is_public":false})", "missing field `content_type`"},
      {R"("c1")", "invalid type: string \"c1\", expected struct Recording"},
      {"null", "invalid type: null, expected struct Recording"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
  auto located = json::from_text<Recording>("{\n  \"id\": 5}");
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error().text(),
            "invalid type: integer `5`, expected a string at line 2 column 9");
}

TEST(RecordingRead, CarriedInEnvelopesAndPages) {
  const std::string one = std::string("{") + kRequired + "}";
  auto detail = json::deserialize_envelope<Recording>(R"({"data":)" + one + R"(,"meta":{}})");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->id, "c");
  EXPECT_EQ(json::deserialize_envelope<Recording>(R"({"data":null})").error().message,
            "invalid type: null, expected struct Recording");

  auto page =
      json::deserialize_page<Recording>(R"({"data":[)" + one + "," + array_of(48) +
                                        R"(],"meta":{"next_cursor":"n2","deleted":["x"]}})");
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->data.size(), 2u);
  EXPECT_EQ(page->data[1].id, "c1");
  EXPECT_EQ(page->meta.next_cursor, "n2");
  auto bad_element = json::deserialize_page<Recording>(R"({"data":[)" + array_of(40) + "]}");
  ASSERT_FALSE(bad_element);
  EXPECT_EQ(bad_element.error().message,
            "invalid length 40, expected struct Recording with 50 elements");
}

}  // namespace
}  // namespace dl::records
