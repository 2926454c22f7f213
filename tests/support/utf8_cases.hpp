// Cut and ill-formed UTF-8 that every reader of log and JSON text must treat
// alike: the repaired text has one U+FFFD per maximal ill-formed subpart.
// Text that is well-formed reads back unchanged (`repaired` equals `bytes`).
#pragma once

#include <string_view>

namespace dl::test {

struct Utf8Case {
  std::string_view bytes;
  std::string_view repaired;
};

inline constexpr Utf8Case kUtf8Cases[] = {
    {"Grünwald", "Grünwald"},
    {"\xe2\x82\xac and \xf0\x9f\x98\x80", "\xe2\x82\xac and \xf0\x9f\x98\x80"},
    // Sequences cut short, at the end and before another character.
    {"Gr\xc3", "Gr\xef\xbf\xbd"},
    {"Gr\xc3n", "Gr\xef\xbf\xbdn"},
    {"x\xe2\x82", "x\xef\xbf\xbd"},
    {"x\xe2\x82y", "x\xef\xbf\xbdy"},
    {"x\xf0\x9f\x98", "x\xef\xbf\xbd"},
    {"x\xf0\x9f\x98y", "x\xef\xbf\xbdy"},
    {"x\xf0\x9f\xe2\x82\xac", "x\xef\xbf\xbd\xe2\x82\xac"},
    // Bytes that start no sequence, each on its own.
    {"a\x80z", "a\xef\xbf\xbdz"},
    {"a\x80\xbfz", "a\xef\xbf\xbd\xef\xbf\xbdz"},
    {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
    // Overlong forms, surrogates and values above U+10FFFF: the lead alone
    // is the subpart, each following byte another.
    {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    // A long ASCII run around a cut sequence (read a word at a time).
    {"abcdefghijklmnopq\xe2\x82rstuvwxyzabcdefgh",
     "abcdefghijklmnopq\xef\xbf\xbdrstuvwxyzabcdefgh"},
};

}  // namespace dl::test
