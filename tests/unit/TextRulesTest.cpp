/*
 * Checks the text helpers under the wildcard and name rules: trimming, case folding and UTF-8
 * decoding. Inputs are spelled as byte escapes, so the results do not hang on the encoding of this
 * source. The folding of accented letters needs the LC_CTYPE locale set before the tests run.
 */
#include <gtest/gtest.h>

#include "rules/TextRules.h"

namespace coffrelis {
namespace {

TEST(TextRules, TrimBlanksDropsControlBytesAndSpacesAtBothEnds) {
  // Strings holding a NUL need an explicit length, or they would end at it. Some literals are
  // split because a hex escape would otherwise swallow the following letter a as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"txt", "txt"},
      {" \t txt doc \r\n", "txt doc"},
      {std::string("\x01\x1F"
                   "a\x20",
                   4),
       "a"},
      {std::string("\0a\0", 3), "a"},
      {"\x7F"
       "a",
       "\x7F"
       "a"},  // DEL is not a blank
      {"\xA0"
       "a\xA0",
       "\xA0"
       "a\xA0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(TrimBlanks(text), expected) << text;
}

TEST(TextRules, FoldCaseIgnoresLetterCaseOfAsciiAndUtf8) {
  EXPECT_EQ(FoldCase("TxT"), FoldCase("txt"));
  EXPECT_EQ(FoldCase("\xC3\x89T\xC3\x89"), FoldCase("\xC3\xA9t\xC3\xA9"));  // ÉTÉ, été
  EXPECT_NE(FoldCase("txt"), FoldCase("tx"));
  EXPECT_NE(FoldCase("e"), FoldCase("\xC3\xA9"));
}

TEST(TextRules, FoldCaseKeepsBytesThatAreNotUtf8Apart) {
  // A lone Latin-1 byte never equals a real character, nor another byte.
  EXPECT_NE(FoldCase("\xE9"), FoldCase("\xC3\xA9"));
  // In Latin-1 these are é and É, but bytes outside UTF-8 get no case folding.
  EXPECT_NE(FoldCase("\xE9"), FoldCase("\xC9"));
  EXPECT_EQ(FoldCase("A\xE9"), FoldCase("a\xE9"));
  EXPECT_EQ(FoldCase("\xC3").size(), 1u);  // truncated sequence: one unit
}

// A length of 0 means refused. The euro sign shows the sum: E2 82 AC gives 0x2000 + 0x80 + 0x2C =
// 0x20AC.
TEST(TextRules, DecodeUtf8RejectsOverlongAndSurrogates) {
  struct Case {
    std::string text;
    size_t length;
    char32_t value;
  };
  const Case cases[] = {
      {"a", 1, U'a'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE2\x82\xAC", 3, U'\u20AC'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xC0\xAF", 0, 0},          // overlong '/'
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\x80", 0, 0},
      {"\xC3", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t out = 0;
    EXPECT_EQ(DecodeUtf8(c.text, 0, out), c.length) << c.text;
    // After a refusal the test asks nothing of the output character.
    if (c.length != 0) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace coffrelis
