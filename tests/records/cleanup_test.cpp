// Reading cleanup rules, their preview and bulk-deletion answers.
#include "records/cleanup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::error_of;
using dl::test::Case;

constexpr const char* kRule =
    R"({"enabled": true, "content": "raid", "result": "failure", "older_than_days": 30})";

TEST(CleanupRead, GuildRulesAndRules) {
  auto rules = json::from_text<GuildCleanupRules>(std::string(R"({"rules": [)") + kRule +
                                                  R"(, [null, false, "all", "all", 0]]})");
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_EQ(rules->rules.size(), 2u);
  EXPECT_EQ(rules->rules[0], (CleanupRule{{}, true, "raid", "failure", 30}));
  EXPECT_EQ(rules->rules[1], (CleanupRule{{}, false, "all", "all", 0}));
  EXPECT_FALSE(rules->last_run_at);
  EXPECT_FALSE(rules->last_run_deleted);

  const Case guild_cases[] = {
      {R"({"rules": []})", "ok"},
      {R"({"rules": [], "last_run_at": "2026-12-01T03:00:00Z", "last_run_deleted": 3})", "ok"},
      {R"({"last_run_deleted": 3})", "missing field `rules`"},
      {R"({"rules": null})", "invalid type: null, expected a sequence"},
      {R"({"rules": {}})", "invalid type: map, expected a sequence"},
      {R"({"rules": [], "rules": []})", "duplicate field `rules`"},
      {R"([[], null])", "invalid length 2, expected struct GuildCleanupRules with 3 elements"},
      {R"([[], null, null])", "ok"},
      {R"({"rules": [{"enabled": true}]})", "missing field `content`"},
  };
  for (const Case& c : guild_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<GuildCleanupRules>(c.text), c.error);
  }

  const Case rule_cases[] = {
      {R"({"id": null, "enabled": true, "content": "a", "result": "b", "older_than_days": 0})",
       "ok"},
      {R"({"id": "7", "enabled": true, "content": "a", "result": "b", "older_than_days": 1})",
       "invalid type: string \"7\", expected i64"},
      {R"({"enabled": true, "content": "a", "result": "b", "older_than_days": -1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"enabled": true, "content": "a", "result": "b", "older_than_days": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"enabled": true, "content": "a", "result": "b", "older_than_days": 30.0})",
       "invalid type: floating point `30.0`, expected u32"},
      {R"({"enabled": true, "older_than_days": 3})", "missing field `content`"},
      {R"([7, true, "a", "b"])", "invalid length 4, expected struct CleanupRule with 5 elements"},
      {"[]", "invalid length 1, expected struct CleanupRule with 5 elements"},
      {R"({"enabled": true, "enabled": false})", "duplicate field `enabled`"},
  };
  for (const Case& c : rule_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<CleanupRule>(c.text), c.error);
  }
}

TEST(CleanupRead, Preview) {
  const Case cases[] = {
      {R"({"count": 4, "size_bytes": 1500000000, "locked_skipped": 1, "x": [{}]})", "ok"},
      {R"({"count": 4, "size_bytes": 1})", "missing field `locked_skipped`"},
      {R"({"size_bytes": 1})", "missing field `count`"},
      {R"({"count": 4, "size_bytes": 1.5e9, "locked_skipped": 1})",
       "invalid type: floating point `1500000000.0`, expected i64"},
      {R"({"count": 9223372036854775808, "size_bytes": 1, "locked_skipped": 1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"[1, 2]", "invalid length 2, expected struct CleanupPreview with 3 elements"},
      {"true", "invalid type: boolean `true`, expected struct CleanupPreview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<CleanupPreview>(c.text), c.error);
  }
}

TEST(CleanupRead, BulkDeletion) {
  struct CodeCase {
    const char* text;
    ApiError code;
  };
  const CodeCase codes[] = {
      {"recording_locked", ApiError::RecordingLocked},
      {"bad_request", ApiError::BadRequest},
      {"unavailable", ApiError::Unavailable},
      {"Recording_Locked", ApiError::Unknown},
      {"", ApiError::Unknown},
      {"brand_new_code", ApiError::Unknown},
  };
  for (const CodeCase& c : codes) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<BulkDeleteFailure>(std::string(R"({"id": "a", "error": ")") +
                                                   c.text + "\"}");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->error.code, c.code);
    EXPECT_EQ(read->error.text(), c.text);
  }

  const Case cases[] = {
      {R"({"id": "a"})", "missing field `error`"},
      {R"({"error": "conflict"})", "missing field `id`"},
      {R"({"id": "a", "error": null})", "invalid type: null, expected a string"},
      {R"({"id": "a", "error": 404})", "invalid type: integer `404`, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct BulkDeleteFailure with 2 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<BulkDeleteFailure>(c.text), c.error);
  }

  auto result = json::from_text<BulkDeleteResult>(
      R"({"deleted": ["r1", "r2"], "failed": [{"id": "r3", "error": "odd_code"}]})");
  ASSERT_TRUE(result) << result.error().text();
  auto written = json::write_text(*result);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"deleted":["r1","r2"],"failed":[{"id":"r3","error":"odd_code"}]})");
  EXPECT_EQ(error_of<BulkDeleteResult>(R"({"deleted": [], "failed": [{"id": "x"}]})"),
            "missing field `error`");
  EXPECT_EQ(error_of<BulkDeleteResult>(R"({"failed": []})"), "missing field `deleted`");
  EXPECT_EQ(error_of<BulkDeleteResult>(R"([[]])"),
            "invalid length 1, expected struct BulkDeleteResult with 2 elements");
}

}  // namespace
}  // namespace dl::records
