#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/utf8_cases.hpp"

namespace dl {
namespace {

TEST(Utf8, RejectsMalformedSequences) {
  const std::pair<std::string_view, bool> cases[] = {
      {"plain", true},
      {"\xc3\xa4", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xff", false},
      {"a\x80", false},
      // Long ASCII runs, read a word at a time, around and across a sequence.
      {"abcdefghijklmnop", true},
      {"abcdefg\xc3\xa4"
       "bcdefghij",
       true},
      {"abcdefghijklmno\xff", false},
      {"abcdefg\xc3"
       "abcdefghij",
       false},
      {"abcdefgh\xe2\x82\xac"
       "abcdefgh\x80",
       false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ok \xc3\xa4", "ok \xc3\xa4"},
      {"a\xf0\x90\x80z", "a\xef\xbf\xbdz"},                      // truncated 4-byte sequence
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},                  // two bad leads
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: lead alone
      {"\xe2\x82", "\xef\xbf\xbd"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(utf8_lossy(input), expected);
}

// The toolkit itself on the table every reader passes: the repair, the check,
// and decoding one sequence at a time agree on what is well-formed.
TEST(Utf8, RepairCheckAndDecodeAgreeOnTheSharedCases) {
  for (const test::Utf8Case& c : test::kUtf8Cases) {
    SCOPED_TRACE(std::string(c.bytes));
    EXPECT_EQ(utf8_lossy(c.bytes), c.repaired);
    const bool well_formed = c.bytes == c.repaired;
    EXPECT_EQ(is_valid_utf8(c.bytes), well_formed);
    std::string encoded;
    bool decoded_all = true;
    for (std::size_t pos = 0; pos < c.bytes.size();) {
      const Utf8Char ch = decode_utf8(c.bytes, pos);
      if (ch.length == 0) {
        decoded_all = false;
        break;
      }
      append_utf8(encoded, ch.code);
      pos += ch.length;
    }
    EXPECT_EQ(decoded_all, well_formed);
    if (well_formed) {
      EXPECT_EQ(encoded, c.bytes);
    }
  }
}

TEST(Utf8, Utf16UnpairedSurrogatesBecomeReplacements) {
  EXPECT_EQ(utf16_to_utf8(u"Gr\u00fcn \U0001F600"), "Gr\xc3\xbcn \xf0\x9f\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', char16_t(0xD83D), u'b'}),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xDE00), char16_t(0xD83D)}),
            "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, FirstCharsCutsBeforeTheNextCharacter) {
  struct Case {
    std::string_view text;
    std::size_t count;
    std::string_view kept;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"x\xc3\xa4\xe2\x82\xac", 2, "x\xc3\xa4"},  // never inside a sequence
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80"},
      {"\x80\x80xy", 1, "\x80\x80x"},  // leading continuation bytes are kept
      {"\x80xy", 0, "\x80"},
      {"\xff\xfex", 2, "\xff\xfe"},   // an invalid byte is a character
      {"\xe2\x82xy", 1, "\xe2\x82"},  // so is a cut sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_first_chars(c.text, c.count), c.kept) << c.text << " " << c.count;
  }
}

}  // namespace
}  // namespace dl
