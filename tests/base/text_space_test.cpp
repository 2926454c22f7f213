// Unicode white space at the ends of UTF-8 text: every White_Space character
// is trimmed, and bytes that only look like the start of one are kept.
#include "base/text_space.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace dl {
namespace {

TEST(TextSpace, TrimsWhiteSpaceAndKeepsEverythingElse) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \t\r\nx\v\f ", "x"},
      {"\xc2\x85x\xc2\xa0", "x"},                                  // U+0085, U+00A0
      {"\xe1\x9a\x80x\xe3\x80\x80", "x"},                          // U+1680, U+3000
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xaf", "x"},              // U+2000, U+200A, U+202F
      {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x81\x9f", "x"},              // U+2028, U+2029, U+205F
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is no space
      {"\xe2\x80Zx\xe2\x80Z", "\xe2\x80Zx\xe2\x80Z"},              // a cut sequence and a letter
      {"\xc2", "\xc2"},
      {"", ""},
      {" \xe3\x80\x80 ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_spaces(c.text), c.trimmed) << c.text;
  }
}

}  // namespace
}  // namespace dl
