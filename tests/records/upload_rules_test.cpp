// Upload and cleanup rules: both written forms, strict and lenient reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "records/upload_rules.hpp"
#include "support/log_capture.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

constexpr const char* kRule =
    R"({"raid":{"allowed":true},"mplus":{"allowed":true},"pvp":{"allowed":false},)"
    R"("clip":{"allowed":true},"other":{"allowed":true}})";

// Collects the log records (target and message) while it lives.
class Captured : public dl::testing::LogCapture {
 public:
  std::vector<std::string> lines() const {
    return each([](const dl::testing::LogRecord& r) { return r.target + " " + r.message; });
  }
};

json::Value parsed(const std::string& text) { return *json::parse(text); }

TEST(RecordsUploadRules, WrittenForms) {
  auto perms = json::from_text<UploadPermissions>(std::string(R"({"default":)") + kRule + "}");
  ASSERT_TRUE(perms) << perms.error().text();
  EXPECT_TRUE(perms->versions.empty());
  EXPECT_EQ(*json::write_text(*perms),
            R"({"versions":{},"default":{"raid":{"allowed":true,"difficulties":[]},)"
            R"("mplus":{"allowed":true,"min_key_level":null,"max_key_level":null},)"
            R"("pvp":{"allowed":false,"brackets":[]},"clip":{"allowed":true},)"
            R"("other":{"allowed":true}}})");

  UploadPermissions two = *perms;
  two.versions["retail"] = perms->default_rule;
  two.versions["classic"] = perms->default_rule;
  two.versions["classic"].raid.difficulties = {"10", "25h"};
  const std::string text = *json::write_text(two);
  EXPECT_LT(text.find("\"classic\""), text.find("\"retail\""));
  EXPECT_EQ(json::to_text(json::to_value(two)).rfind(R"({"default":)", 0), 0u);
  auto back = json::from_text<UploadPermissions>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two);

  const CleanupRule fresh{std::nullopt, true, "raid", "failure", 30};
  EXPECT_EQ(*json::write_text(fresh),
            R"({"enabled":true,"content":"raid","result":"failure","older_than_days":30})");
  EXPECT_EQ(json::to_text(json::to_value(std::vector<CleanupRule>{fresh})),
            R"([{"content":"raid","enabled":true,"older_than_days":30,"result":"failure"}])");
  CleanupRule saved = fresh;
  saved.id = 12;
  EXPECT_EQ(*json::write_text(saved),
            R"({"id":12,"enabled":true,"content":"raid","result":"failure","older_than_days":30})");
  auto fresh_back = json::from_text<CleanupRule>(*json::write_text(fresh));
  ASSERT_TRUE(fresh_back);
  EXPECT_EQ(*fresh_back, fresh);
}

// Every input below parses: the reading error of its value alone.
template <typename T>
std::string error_of(const std::string& input) {
  return dl::test::value_error<T>(input);
}

TEST(RecordsUploadRules, ReadingErrors) {
  struct Case {
    const char* what;
    std::string (*read)(const std::string&);
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"empty permissions", error_of<UploadPermissions>, "{}", "missing field `default`"},
      {"only versions", error_of<UploadPermissions>, R"({"versions":{}})",
       "missing field `default`"},
      {"versions array", error_of<UploadPermissions>, std::string(R"({"versions":[],"default":)") + kRule + "}",
       "invalid type: sequence, expected a map"},
      {"versions null", error_of<UploadPermissions>, std::string(R"({"versions":null,"default":)") + kRule + "}",
       "invalid type: null, expected a map"},
      {"permissions a number", error_of<UploadPermissions>, "5",
       "invalid type: integer `5`, expected struct UploadPermissions"},
      {"empty rule", error_of<UploadRule>, "{}", "missing field `raid`"},
      {"rule without other", error_of<UploadRule>,
       R"({"raid":{"allowed":true},"mplus":{"allowed":true},"pvp":{"allowed":true},)"
       R"("clip":{"allowed":true},"arena":1})",
       "missing field `other`"},
      {"allowed a string", error_of<RaidRule>, R"({"allowed":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"allowed null", error_of<AllowedRule>, R"({"allowed":null})",
       "invalid type: null, expected a boolean"},
      {"raid without allowed", error_of<RaidRule>, "{}", "missing field `allowed`"},
      {"key level fraction", error_of<MplusRule>, R"({"allowed":true,"min_key_level":2.5})",
       "invalid type: floating point `2.5`, expected i64"},
      {"key level beyond i64", error_of<MplusRule>,
       R"({"allowed":true,"max_key_level":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"mplus array of one", error_of<MplusRule>, "[true]",
       "invalid length 1, expected struct MplusRule with 3 elements"},
      {"cleanup without days", error_of<CleanupRule>,
       R"({"enabled":true,"content":"all","result":"all"})",
       "missing field `older_than_days`"},
      {"cleanup days -1", error_of<CleanupRule>,
       R"({"enabled":true,"content":"all","result":"all","older_than_days":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"cleanup days too big", error_of<CleanupRule>,
       R"({"enabled":true,"content":"all","result":"all","older_than_days":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"cleanup empty array", error_of<CleanupRule>, "[]",
       "invalid length 1, expected struct CleanupRule with 5 elements"},
      {"cleanup array starting with the flag", error_of<CleanupRule>,
       R"([true,"all","all",3])", "invalid type: boolean `true`, expected i64"},
      {"guild rules a string", error_of<GuildUploadRules>, R"({"guild":"all"})",
       "invalid type: string \"all\", expected struct UploadPermissions"},
      {"guild rules array of one", error_of<GuildUploadRules>, "[null]",
       "invalid length 1, expected struct GuildUploadRules with 2 elements"},
      {"guild rules null", error_of<GuildUploadRules>, "null",
       "invalid type: null, expected struct GuildUploadRules"},
      {"permissions array of one", error_of<UploadPermissions>, "[{}]",
       "invalid length 1, expected struct UploadPermissions with 2 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(c.input), c.error);
  }

  auto dup = json::from_text<RaidRule>(R"({"allowed":true,"allowed":false})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `allowed`");
  auto mplus = json::from_text<MplusRule>("[true,null,10]");
  ASSERT_TRUE(mplus);
  EXPECT_EQ(*mplus, (MplusRule{true, std::nullopt, 10}));
  auto saved = json::from_text<SavedUploadRules>(std::string(R"({"user_id":-4,"upload_permissions":{"default":)") + kRule + "}}");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->user_id, -4);
  ASSERT_TRUE(saved->upload_permissions);
  auto saved_guild = json::from_text<SavedUploadRules>("[null,null]");
  ASSERT_TRUE(saved_guild);
  EXPECT_EQ(*saved_guild, SavedUploadRules{});
  auto saved_short = json::from_text<SavedUploadRules>("[null]");
  ASSERT_FALSE(saved_short);
  EXPECT_EQ(saved_short.error().message,
            "invalid length 1, expected struct SavedUploadRules with 2 elements");
  auto saved_bad = json::from_text<SavedUploadRules>(R"({"upload_permissions":"all"})");
  ASSERT_FALSE(saved_bad);
  EXPECT_EQ(saved_bad.error().message,
            "invalid type: string \"all\", expected struct UploadPermissions");
  auto twice = json::from_text<GuildUploadRules>(R"({"member":null,"member":null})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `member`");
  auto both_none = json::from_text<GuildUploadRules>(R"({"x":[1,{"y":2}]})");
  ASSERT_TRUE(both_none);
  EXPECT_EQ(*both_none, GuildUploadRules{});
  auto member_only = json::from_text<GuildUploadRules>(std::string(R"({"guild":null,"member":{"default":)") + kRule + "}}");
  ASSERT_TRUE(member_only) << member_only.error().text();
  EXPECT_FALSE(member_only->guild);
  ASSERT_TRUE(member_only->member);
  EXPECT_FALSE(member_only->member->default_rule.pvp.allowed);
  auto array_nulls = json::from_text<GuildUploadRules>("[null,null]");
  ASSERT_TRUE(array_nulls);
  EXPECT_EQ(*array_nulls, GuildUploadRules{});
  auto cleanup = json::from_text<CleanupRule>(R"([null,true,"all","all",3])");
  ASSERT_TRUE(cleanup);
  EXPECT_FALSE(cleanup->id);
}

TEST(RecordsUploadRules, LenientReadingLogsAndGivesNone) {
  Captured log;
  EXPECT_FALSE(read_upload_permissions_lenient(nullptr));
  const json::Value null_value;
  EXPECT_FALSE(read_upload_permissions_lenient(&null_value));
  EXPECT_TRUE(log.lines().empty());

  const json::Value broken = parsed(R"({"default":{}})");
  EXPECT_FALSE(read_upload_permissions_lenient(&broken));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "dusklanterns::cloud::types upload_permissions unlesbar, gilt als keine "
            "Einschraenkung: missing field `raid`");

  const json::Value good = parsed(std::string(R"({"default":)") + kRule + "}");
  ASSERT_TRUE(read_upload_permissions_lenient(&good));

  // The strict readers fail on the same value.
  auto strict = read_optional_upload_permissions_value(broken);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "missing field `raid`");
  auto strict_number = read_optional_upload_permissions_value(parsed(R"({"default":5})"));
  ASSERT_FALSE(strict_number);
  EXPECT_EQ(strict_number.error().text(), "invalid type: integer `5`, expected struct UploadRule");
  auto none = read_optional_upload_permissions_value(null_value);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto text_none = parse_optional_upload_permissions_json("  null");
  ASSERT_TRUE(text_none);
  EXPECT_FALSE(*text_none);
  auto truncated = parse_optional_upload_permissions_json("nul");
  EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace dl::records
