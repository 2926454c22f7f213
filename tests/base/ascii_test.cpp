// ASCII white space and trimming: the six characters of C's isspace, or a
// caller's own set; bytes outside ASCII are never space.
#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace dl {
namespace {

TEST(Ascii, TrimsTheSixSpaceCharactersOnly) {
  struct Case {
    std::string_view text;
    std::string_view both;
    std::string_view start;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {" \tx y\r\n", "x y", "x y\r\n"},
      {"\vx\f", "x", "x\f"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // U+00A0 is kept
      {"\x1cx\x1f", "\x1cx\x1f", "\x1cx\x1f"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_ascii(c.text), c.both) << c.text;
    EXPECT_EQ(trim_ascii_start(c.text), c.start) << c.text;
  }
}

TEST(Ascii, TrimsOnlyTheGivenSet) {
  struct Case {
    std::string_view text;
    std::string_view set;
    std::string_view both;
    std::string_view end;
  };
  const Case cases[] = {
      {"", " \t", "", ""},
      {" \t ", " \t", "", ""},
      {"\t x \t", " \t", "x", "\t x"},
      {"\r\n x\r\n", " \t", "\r\n x\r\n", "\r\n x\r\n"},
      {"\vx\v", " \t\n\r\f", "\vx\v", "\vx\v"},  // \v is not in the set
      {"x\r\n\r\n", "\r\n", "x", "x"},
      {" x ", "", " x ", " x "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_ascii(c.text, c.set), c.both) << c.text;
    EXPECT_EQ(trim_ascii_end(c.text, c.set), c.end) << c.text;
  }
}

}  // namespace
}  // namespace dl
