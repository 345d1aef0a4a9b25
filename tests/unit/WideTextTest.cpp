#include <gtest/gtest.h>

#include "rules/WideText.h"
#include "rules/Windows1252.h"

namespace coffrelis {
namespace {

struct WideCase {
  const char* what;
  std::u16string wide;
  std::string utf8;
};

// Names as Windows lists them, and as the program holds them.
const WideCase kNames[] = {
    {"ascii", u"plain.txt", "plain.txt"},
    {"latin", u"r\u00e9sum\u00e9.txt", "r\xC3\xA9sum\xC3\xA9.txt"},
    {"cyrillic", u"\u041e\u0442\u0447\u0451\u0442.txt",
     "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt"},
    {"cjk", u"\u62a5\u544a.txt", "\xE6\x8A\xA5\xE5\x91\x8A.txt"},
    {"beyond the BMP: a surrogate pair", u"f\u00eate \U0001F389.txt",
     "f\xC3\xAAte \xF0\x9F\x8E\x89.txt"},
    // NTFS takes any 16-bit units: a surrogate alone keeps its number.
    {"lone high surrogate", std::u16string{u'a', char16_t{0xD83C}, u'b'},
     "a\xED\xA0\xBC"
     "b"},
    {"lone low surrogate", std::u16string{char16_t{0xDF89}, u'.'}, "\xED\xBE\x89."},
    {"low before high", std::u16string{char16_t{0xDF89}, char16_t{0xD83C}},
     "\xED\xBE\x89\xED\xA0\xBC"},
    {"empty", u"", ""},
};

TEST(WideText, EveryNameComesBackToTheSystemUnchanged) {
  for (const WideCase& c : kNames) {
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.what;
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.what;
    EXPECT_EQ(Utf16Length(c.utf8), c.wide.size()) << c.what;
  }
}

TEST(WideText, BytesThatAreNoUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(Utf8ToWide("a\xE9z"), u"a\uFFFDz");                            // a Windows-1252 byte
  EXPECT_EQ(Utf8ToWide("\xC3"), u"\uFFFD");                                // a sequence cut short
  EXPECT_EQ(Utf8ToWide("\xC0\xAF"), u"\uFFFD\uFFFD");                      // an overlong form
  EXPECT_EQ(Utf8ToWide("\xF4\x90\x80\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD");  // beyond U+10FFFF
}

TEST(WideText, WellFormedUtf8ForArchiveEntryNames) {
  EXPECT_EQ(WellFormedUtf8("r\xC3\xA9sum\xC3\xA9.txt"), "r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(WellFormedUtf8("f\xF0\x9F\x8E\x89.txt"), "f\xF0\x9F\x8E\x89.txt");
  // A lone surrogate is one character, made U+FFFD; so is each stray byte.
  EXPECT_EQ(WellFormedUtf8("a\xED\xA0\xBC"
                           "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(WellFormedUtf8("a\xE9z"), "a\xEF\xBF\xBDz");
}

TEST(WideText, SurrogateFormsAreDecodedAsOneCharacter) {
  char32_t c = 0;
  EXPECT_EQ(DecodeUtf8OrSurrogate("\xED\xA0\x80", 0, c), 3u);
  EXPECT_EQ(c, 0xD800u);
  EXPECT_EQ(DecodeUtf8OrSurrogate("\xED\xBF\xBF", 0, c), 3u);
  EXPECT_EQ(c, 0xDFFFu);
  EXPECT_EQ(DecodeUtf8OrSurrogate("\xED\x9F\xBF", 0, c), 3u);  // U+D7FF, plain UTF-8
  EXPECT_EQ(c, 0xD7FFu);
  EXPECT_EQ(DecodeUtf8OrSurrogate("\xED\xA0", 0, c), 0u);  // cut short
  EXPECT_EQ(DecodeUtf8OrSurrogate("\xED\xA0\x41", 0, c), 0u);
}

TEST(WideText, TheConsoleShowsOneMarkForEachCharacterItCannotSpell) {
  // What the Windows program's console writes for each name.
  const std::pair<const char*, const char*> cases[] = {
      {"r\xC3\xA9sum\xC3\xA9.txt", "r\xE9sum\xE9.txt"},
      {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt", "?????.txt"},
      {"f\xC3\xAAte \xF0\x9F\x8E\x89.txt", "f\xEAte ?.txt"},
      {"a\xED\xA0\xBC"
       "b",
       "a?b"},
      {"\xE2\x82\xAC\xC5\x93", "\x80\x9C"},  // € and œ are the code page's own
  };
  for (const auto& [utf8, console] : cases) EXPECT_EQ(Utf8ToWindows1252(utf8), console) << utf8;
  EXPECT_EQ(Windows1252ByteOf(0xE9), '\xE9');
  EXPECT_EQ(Windows1252ByteOf(0x20AC), '\x80');
  EXPECT_EQ(Windows1252ByteOf(0x0100), '?');  // Ā: no best fit, a mark
  EXPECT_EQ(Windows1252ByteOf(0xD800), '?');
}

}  // namespace
}  // namespace coffrelis
