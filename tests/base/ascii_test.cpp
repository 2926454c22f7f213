// ASCII white space and trimming (the six characters of C's isspace, or a
// caller's own set) and ASCII letter case; bytes outside ASCII are never space
// and keep their case.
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

TEST(Ascii, FoldsTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    std::string_view a_lower;
    bool same;
  };
  const Case cases[] = {
      {"", "", "", true},
      {"Content-Type", "content-TYPE", "content-type", true},
      {"@[`{", "@[`{", "@[`{", true},
      {"@", "`", "@", false},  // the bytes beside A and Z
      {"[", "{", "[", false},
      {"\xc3\x84", "\xc3\xa4", "\xc3\x84", false},  // no Unicode case
      {"abc", "abcd", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lower(c.a), c.a_lower) << c.a;
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.same) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace dl
