#include <gtest/gtest.h>

#include "rules/Windows1252.h"

namespace coffrelis {
namespace {

TEST(Windows1252, EveryByteComesBackFromUtf8) {
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  const std::string utf8 = Windows1252ToUtf8(every);
  // ASCII in 1 byte; A0 to FF, the five undefined bytes and ten letters of
  // 80 to 9F (Š, Œ, ƒ…) in 2; the other 17 of 80 to 9F (€, ‚, …) in 3.
  EXPECT_EQ(utf8.size(), 128u + 2 * 96u + 2 * 15u + 3 * 17u);
  EXPECT_EQ(Utf8ToWindows1252(utf8), every);
}

TEST(Windows1252, CharactersAndTheirBytes) {
  const struct {
    std::string utf8;
    std::string windows1252;
  } cases[] = {
      {"r\xC3\xA9sum\xC3\xA9", "r\xE9sum\xE9"},
      {"\xE2\x82\xAC", "\x80"},      // €
      {"\xC5\x93uvre", "\x9Cuvre"},  // œ
      {"\xC5\xB8", "\x9F"},          // Ÿ
      {"\xC3\xBF", "\xFF"},          // ÿ
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWindows1252(c.utf8), c.windows1252) << c.utf8;
    EXPECT_EQ(Windows1252ToUtf8(c.windows1252), c.utf8) << c.utf8;
  }
}

TEST(Windows1252, WhatItCannotSpellBecomesAQuestionMark) {
  EXPECT_EQ(Utf8ToWindows1252("\xCE\xA9mega"), "?mega");      // Ω
  EXPECT_EQ(Utf8ToWindows1252("\xE6\x8A\xA5.txt"), "?.txt");  // 报
  EXPECT_EQ(Utf8ToWindows1252("\xF0\x9F\x8E\x89"), "?");      // one character, one mark
  EXPECT_EQ(Utf8ToWindows1252("a\xE9z"), "a?z");              // a byte that is no UTF-8
}

TEST(Windows1252, ConvertedPieceByPieceIntoABufferOfAnySize) {
  // é, Ω, €, a surrogate's form and 🎉: no piece ends inside a character.
  const std::string text = "r\xC3\xA9 \xCE\xA9 \xE2\x82\xAC \xED\xA0\xBC \xF0\x9F\x8E\x89.";
  const std::string whole = "r\xE9 ? \x80 ? ?.";
  ASSERT_EQ(Utf8ToWindows1252(text), whole);
  for (size_t capacity = 1; capacity <= whole.size(); ++capacity) {
    std::string pieces;
    char buffer[32];
    for (size_t from = 0; from < text.size();) {
      const size_t written = Utf8ToWindows1252(text, from, buffer, capacity);
      ASSERT_GT(written, 0u);
      ASSERT_LE(written, capacity);
      pieces.append(buffer, written);
    }
    EXPECT_EQ(pieces, whole) << capacity;
  }
}

}  // namespace
}  // namespace coffrelis
