// Reading the script and engine event filter.
#include "records/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::Case;
using dl::test::error_of;

TEST(FilterRead, SingleOrList) {
  auto empty = json::from_text<Filter>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Filter{});

  auto one = json::from_text<Filter>(R"({"type":"SPELL_DAMAGE","spell":1000,"from":5})");
  auto many = json::from_text<Filter>(R"({"type":["SPELL_DAMAGE"],"spell":[1000],"from":5.0})");
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_EQ(*one, *many);
  EXPECT_EQ(*one->spell, (OneOrMany<std::uint32_t>{1000}));
  EXPECT_EQ(one->from, 5.0);

  auto none_kept = json::from_text<Filter>(R"({"spell":[],"src":[3,3,1],"dst":null})");
  ASSERT_TRUE(none_kept);
  ASSERT_TRUE(none_kept->spell);
  EXPECT_TRUE(none_kept->spell->empty());
  EXPECT_EQ(*none_kept->src, (OneOrMany<std::uint32_t>{3, 3, 1}));
  EXPECT_FALSE(none_kept->dst);

  const Case cases[] = {
      {R"({"spell":-1})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"spell":4294967296})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"spell":12.5})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"spell":"12"})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"spell":[1,"x"]})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"type":5})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"from":"0"})", "invalid type: string \"0\", expected f64"},
      {R"({"to":1,"to":2})", "duplicate field `to`"},
      {R"([null,null,null,null,null,null])", "ok"},
      {R"([null,null,null,null,null])", "invalid length 5, expected struct Filter with 6 elements"},
      {R"([null,null,null,null,null,null,null])", "trailing characters"},
      {R"({} {})", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct Filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Filter>(c.text), c.error);
  }
  EXPECT_EQ(error_of<std::vector<Filter>>("[]"), "ok");
  EXPECT_EQ(error_of<std::vector<Filter>>(R"([{"spell":1},{"spell":true}])"),
            "data did not match any variant of untagged enum OneOrMany");
}

}  // namespace
}  // namespace dl::records
