// Reading pull-matching answers.
#include "records/pull_match.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::Case;

std::string error_of(const std::string& text) { return dl::test::error_of<MatchResult>(text); }

TEST(PullMatchRead, Answers) {
  auto result = json::from_text<MatchResult>(
      R"({"matches":[{"local_id":"l1","pull_id":"p1"},["l2","p2"],)"
      R"({"local_id":"l3","pull_id":"p3","recording_ids":["r1","r2"]}]})");
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->matches.size(), 3u);
  EXPECT_TRUE(result->matches[0].recording_ids.empty());
  EXPECT_EQ(result->matches[1].pull_id, "p2");
  EXPECT_EQ(result->matches[2].recording_ids.size(), 2u);

  const Case cases[] = {
      {R"({"matches":[]})", "ok"},
      {"{}", "missing field `matches`"},
      {R"({"matches":null})", "invalid type: null, expected a sequence"},
      {R"({"matches":[{"local_id":"l","pull_id":"p","recording_ids":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"matches":[["l"]]})", "invalid length 1, expected struct PullMatch with 3 elements"},
      {R"({"matches":[{"local_id":5,"pull_id":"p"}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"matches":[{"pull_id":"p"}]})", "missing field `local_id`"},
      {"[]", "invalid length 0, expected struct MatchResult with 1 element"},
      {R"({"matches":[],"matches":[]})", "duplicate field `matches`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
}

}  // namespace
}  // namespace dl::records
