// Lines of a text: split at '\n', one '\r' dropped from each line's end.
#include "base/lines.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace dl {
namespace {

TEST(Lines, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\nb", {"a\r", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb", {"a\rb"}},
      {"\r", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
  }
}

}  // namespace
}  // namespace dl
