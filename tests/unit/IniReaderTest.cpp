#include <gtest/gtest.h>

#include "rules/IniReader.h"

namespace coffrelis {
namespace {

// Parses the text anew on each call and gives nullopt for a missing section as well as for a
// missing key.
std::optional<std::string> Lookup(std::string_view text, std::string_view section,
                                  std::string_view key) {
  const std::vector<IniSection> sections = ParseIni(text);
  const IniSection* found = FindSection(sections, section);
  if (found == nullptr) return std::nullopt;
  return FindValue(*found, key);
}

using namespace std::string_literals;

struct ValueCase {
  // A std::string rather than a C string, because one case holds a NUL byte.
  std::string text;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

TEST(IniReader, FindsValuesAsTheProfileReaderDoes) {
  const ValueCase cases[] = {
      {"[Daily]\nEXTENSION=txt\n", "Daily", "EXTENSION", "txt"},
      {"[Daily]\r\nEXTENSION=txt\r\n", "Daily", "EXTENSION", "txt"},
      {"[Daily]\nEXTENSION=txt", "Daily", "EXTENSION", "txt"},  // no final line end
      {"[daily]\nextension=txt\n", "DAILY", "Extension", "txt"},
      {"  [ Daily ]  \n  EXTENSION  =  txt doc  \n", "Daily", "EXTENSION", "txt doc"},
      {"[Daily]\nEXTENSION=\"txt,doc\"\n", "Daily", "EXTENSION", "txt,doc"},
      {"[Daily]\nEXTENSION='txt'\n", "Daily", "EXTENSION", "txt"},
      {"[Daily]\nEXTENSION= \" txt \" \n", "Daily", "EXTENSION", " txt "},
      {"[Daily]\nEXTENSION=\"txt'\n", "Daily", "EXTENSION", "\"txt'"},
      {"[Daily]\nEXTENSION=\"\n", "Daily", "EXTENSION", "\""},
      {"[Daily]\nEXTENSION=a=b\n", "Daily", "EXTENSION", "a=b"},
      {"[Daily]\nEXTENSION=\n", "Daily", "EXTENSION", ""},
      {"[Daily]\nEXTENSION=txt\nEXTENSION=doc\n", "Daily", "EXTENSION", "txt"},
      {"[Daily]\nEXTENSION=txt\n[daily]\nEXTENSION=doc\n", "Daily", "EXTENSION", "txt"},
      {"[Daily]\nDELETE=1\n[Daily]\nEXTENSION=doc\n", "Daily", "EXTENSION", std::nullopt},
      {"[Daily]\n;EXTENSION=doc\nEXTENSION=txt\n", "Daily", "EXTENSION", "txt"},
      {"[Daily]\n  ; EXTENSION=doc\n", "Daily", "EXTENSION", std::nullopt},
      {"[Daily]\nnot an entry\nEXTENSION=txt\n", "Daily", "EXTENSION", "txt"},
      {"\xEF\xBB\xBF[Daily]\nEXTENSION=txt\n", "Daily", "EXTENSION", "txt"},
      {"EXTENSION=txt\n[Daily]\nDELETE=1\n", "Daily", "EXTENSION", std::nullopt},
      {"[Daily] ; note\nEXTENSION=txt\n", "Daily", "EXTENSION", "txt"},
      {"[Dai\0ly]\nEXTENSION=txt\n"s, "Dai", "EXTENSION", "txt"},
      {"[Job with blanks]\nEXTENSION=txt\n", "job WITH blanks", "EXTENSION", "txt"},
      {"[a]b]\nEXTENSION=txt\n", "a]b", "EXTENSION", "txt"},  // up to the last ']'
      {"[a]b]\nEXTENSION=txt\n", "a", "EXTENSION", std::nullopt},
      {"[\xC3\x89t\xC3\xA9]\nEXTENSION=txt\n", "\xC3\xA9T\xC3\x89", "EXTENSION", "txt"},
      {"[Daily]\r\nEXTENSION=txt\r\r\n", "Daily", "EXTENSION", "txt"},
      {"[Daily]\n=orphan\nEXTENSION=txt\n", "Daily", "", std::nullopt},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(Lookup(c.text, c.section, c.key), c.expected) << c.text;
  }
}

// What Windows' profile reader gives where a reader of "key=value" lines
// might guess otherwise (tests/e2e/test_profile_reading.py holds these files
// and more against Windows' own reader).
TEST(IniReader, ReadsLinesAsWindowsProfileReaderDoes) {
  const std::string quoted_fills_buffer = "\"" + std::string(kIniValueLimit, 'x') + "\"";
  const std::string quoted_fits = "\"" + std::string(kIniValueLimit - 1, 'x') + "\"";
  const ValueCase cases[] = {
      // CR alone ends a line, as LF and CR LF do.
      {"[Daily]\rEXTENSION=txt\rDELETE=1\r", "Daily", "EXTENSION", "txt"},
      {"[Daily]\rEXTENSION=txt\rDELETE=1\r", "Daily", "DELETE", "1"},
      {"[Daily]\n\r\n\r\rEXTENSION=txt", "Daily", "EXTENSION", "txt"},
      // A key without '=' is an entry: the first of its name, it has no value.
      {"[Daily]\nEXTENSION\nEXTENSION=txt\n", "Daily", "EXTENSION", std::nullopt},
      {"[Daily]\nEXTENSION\nDELETE=1\n", "Daily", "DELETE", "1"},
      // A '[' line without ']' opens no section: it is an entry of the one above.
      {"[JOB\nEXTENSION=txt\n", "JOB", "EXTENSION", std::nullopt},
      {"[Other]\n[JOB\nEXTENSION=txt\n", "Other", "EXTENSION", "txt"},
      {"[Daily\0\nEXTENSION=txt\n"s, "Daily", "EXTENSION", std::nullopt},
      // Control bytes other than tab, vertical tab, form feed and ^Z are kept.
      {"[Daily]\nDELETE=\x01"
       "1\n",
       "Daily", "DELETE",
       "\x01"
       "1"},
      {"[\x01"
       "Daily]\nEXTENSION=txt\n",
       "Daily", "EXTENSION", std::nullopt},
      {"[Daily]\nEXTENSION\x1C=txt\n", "Daily", "EXTENSION", std::nullopt},
      {"[Daily]\nEXTENSION=\x1Ctxt\x1F\n", "Daily", "EXTENSION", "\x1Ctxt\x1F"},
      {"[Daily]\n\v\fEXTENSION\t=\x1Atxt\x1A\v\n", "Daily", "EXTENSION", "txt"},
      // A NUL ends a name or a value, not its line.
      {"[Daily]\nEXTENSION=txt \0doc\nDELETE=1\n"s, "Daily", "EXTENSION", "txt "},
      {"[Daily]\nEXTENSION\0=txt\n"s, "Daily", "EXTENSION", "txt"},
      // The keys before any header, under the empty name.
      {"EXTENSION=txt\n[Daily]\nDELETE=1\n", "", "EXTENSION", "txt"},
      // The key asked for is trimmed of blanks.
      {"[Daily]\nEXTENSION=txt\n", "Daily", " EXTENSION\t", "txt"},
      // A quoted value that fills the buffer loses its last character.
      {"[Daily]\nEXTENSION=" + quoted_fills_buffer + "\n", "Daily", "EXTENSION",
       std::string(kIniValueLimit - 1, 'x')},
      {"[Daily]\nEXTENSION=" + quoted_fits + "\n", "Daily", "EXTENSION",
       std::string(kIniValueLimit - 1, 'x')},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(Lookup(c.text, c.section, c.key), c.expected) << c.text.substr(0, 60);
  }
}

TEST(IniReader, ASectionHoldsAKeyAsWindowsListsItsKeys) {
  const std::pair<std::string, const char*> missing[] = {
      {"[Daily]\n=orphan\nEXTENSION=txt\n", "Daily"},  // the list starts with an empty name
      {"[Daily]\n\0=x\nEXTENSION=txt\n"s, "Daily"},
      {"[Daily]\nEXTENSION\nDELETE\n", "Daily"},       // no '=': not listed
      {"[Daily]\n;EXTENSION=txt\n", "Daily"},          // a comment: not listed
      {"[ Daily ]\nEXTENSION=txt\n", " Daily "},       // the name asked for exactly
      {"[Daily]\n[Daily]\nEXTENSION=txt\n", "Daily"},  // the first section of a name
  };
  for (const auto& [text, section] : missing) {
    EXPECT_EQ(FindSection(ParseIni(text), section), nullptr) << text;
  }
  const std::pair<std::string, const char*> found[] = {
      {"[Daily]\n;EXTENSION=doc\nA\nEXTENSION=txt\n", "Daily"},
      {"[ Daily ]\nEXTENSION=txt\n", "Daily"},
      {"[Daily]\nEXTENSION=txt\n=orphan\n", "Daily"},
  };
  for (const auto& [text, section] : found) {
    EXPECT_NE(FindSection(ParseIni(text), section), nullptr) << text;
  }
}

TEST(IniReader, ASectionWithoutKeysCountsAsMissing) {
  // A comment is no entry, so [Comments] ends up as empty as [Empty], and FindSection gives
  // nullptr for both, just as for a name that is not in the text.
  const auto sections = ParseIni("[Empty]\n[Daily]\nEXTENSION=txt\n[Comments]\n; only a note\n");
  EXPECT_EQ(FindSection(sections, "Empty"), nullptr);
  EXPECT_EQ(FindSection(sections, "Comments"), nullptr);
  EXPECT_EQ(FindSection(sections, "Nowhere"), nullptr);
  ASSERT_NE(FindSection(sections, "Daily"), nullptr);
  EXPECT_EQ(FindSection(ParseIni("[=x]\n=y\n"), "=x"), nullptr);  // no key name, no entry
}

TEST(IniReader, CutsLongValuesAndKeepsNulOut) {
  const std::string long_value(5000, 'x');
  const auto value = Lookup("[Daily]\nEXTENSION=" + long_value + "\n", "Daily", "EXTENSION");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, std::string(kIniValueLimit, 'x'));

  // The length is given because the literal would otherwise end at its NUL byte. It counts 26
  // bytes up to the first line feed after doc and 9 for the DELETE line, and must change with the
  // text.
  const std::string with_nul("[Daily]\nEXTENSION=txt\0doc\nDELETE=1\n", 35);
  EXPECT_EQ(Lookup(with_nul, "Daily", "EXTENSION"), "txt");
  EXPECT_EQ(Lookup(with_nul, "Daily", "DELETE"), "1");
}

TEST(IniReader, CutsValuesInUtf16UnitsAsWindowsWideReaderDoes) {
  // The mark makes the text UTF-8. The section can be dereferenced unchecked because its EXTENSION
  // entry keeps it from counting as missing, and a value that is not found becomes a question
  // mark, which no expectation below equals.
  const auto cut = [](const std::string& value) {
    const auto sections =
        ParseIni("\xEF\xBB\xBF[Daily]\nEXTENSION=" + value + "\n", IniValueUnits::kUtf16Units);
    return FindValue(*FindSection(sections, "Daily"), "EXTENSION").value_or("?");
  };
  std::string cyrillic;  // 3000 characters of two bytes each
  for (int i = 0; i < 3000; ++i) cyrillic += "\xD0\x94";
  // Each of these characters is one UTF-16 unit but two UTF-8 bytes, so the limit in units leaves
  // twice as many bytes.
  EXPECT_EQ(cut(cyrillic), cyrillic.substr(0, 2 * kIniValueLimit));
  // A character of two units is never cut in two: it goes whole, or not at all.
  const std::string emoji = "\xF0\x9F\x8E\x89";
  // The limit is 2047 units. After 2046 letters one unit is left, too few for the emoji, so it is
  // dropped; after 2045 it fits exactly and the y behind it goes.
  EXPECT_EQ(cut(std::string(2046, 'x') + emoji), std::string(2046, 'x'));
  EXPECT_EQ(cut(std::string(2045, 'x') + emoji + "y"), std::string(2045, 'x') + emoji);
  EXPECT_EQ(cut(std::string(3000, 'x')), std::string(kIniValueLimit, 'x'));
  EXPECT_EQ(cut(cyrillic.substr(0, 20)), cyrillic.substr(0, 20));
}

TEST(IniReader, SurvivesGarbage) {
  std::string garbage;
  for (int i = 0; i < 200000; ++i) garbage.push_back(static_cast<char>((i * 7919) % 256));
  const auto sections = ParseIni(garbage);
  for (const IniSection& s : sections) {
    for (const IniEntry& e : s.entries) {
      EXPECT_EQ(e.key.find_first_of(std::string("\0\r\n", 3)), std::string::npos);
      EXPECT_LE(e.value.size(), kIniValueLimit);
      EXPECT_EQ(e.value.find('\0'), std::string::npos);
    }
  }
}

// The text as a UTF-16 file holds it, with its byte-order mark.
std::string Utf16File(std::u16string_view text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  // Units are written as they come, without pairing surrogates, so a text can hold half a pair.
  // U+20AC becomes AC 20 in little-endian order and 20 AC in big-endian order.
  for (const char16_t c : text) {
    const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
    // The braces make a string of these two bytes; parentheses would mean a count and a fill
    // character.
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

TEST(IniReader, ReadsUtf16FilesAsUtf8) {
  const struct {
    std::u16string text;
    std::optional<std::string> expected;
  } cases[] = {
      {u"[Daily]\r\nEXTENSION=txt,log\r\nDELETE=1\r\n", "txt,log"},
      {u"; commentaire\n[Daily]\nEXTENSION = \"r\u00e9sum\u00e9\" \n", "r\xC3\xA9sum\xC3\xA9"},
      {u"[Daily]\nEXTENSION=\u20ac\U0001F600\n", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {u"[Daily]\nEXTENSION=a\xD800z\n", "a\xEF\xBF\xBDz"},  // a surrogate without its pair
      {u"[Other]\nEXTENSION=txt\n", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool big_endian : {false, true}) {
      EXPECT_EQ(Lookup(Utf16File(c.text, big_endian), "Daily", "EXTENSION"), c.expected)
          << (big_endian ? "big-endian" : "little-endian");
    }
  }
}

TEST(IniReader, Utf16WithoutItsMarkIsNotTakenForUtf16) {
  // Bytes of UTF-16 with no mark: NUL bytes end each line at once.
  std::string text = Utf16File(u"[Daily]\nEXTENSION=txt\n", false).substr(2);
  // The first line stops after its opening bracket, at the high byte of that character, so no
  // section is ever opened.
  EXPECT_EQ(Lookup(text, "Daily", "EXTENSION"), std::nullopt);
  // An odd last byte is dropped.
  EXPECT_EQ(Utf16IniAsUtf8(std::string("a\0b\0c", 5), false), "ab");
}

TEST(IniReader, ReadsAFileAsItWasSaved) {
  // The same job as Notepad saves it: "ANSI", "UTF-8", "UTF-8 with BOM".
  const std::string utf8 =
      "pi\xC3\xA8"
      "ce";
  // Literals are broken wherever a letter from a to f follows a \x escape, as it would be read as
  // part of the number. Byte 0x81, which has no character in Windows-1252, comes out as U+0081.
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"Windows-1252",
       "[Daily]\r\nEXTENSION=pi\xE8"
       "ce\r\n",
       utf8},
      {"UTF-8 without its mark", "[Daily]\r\nEXTENSION=" + utf8 + "\r\n", utf8},
      {"UTF-8 with its mark", "\xEF\xBB\xBF[Daily]\r\nEXTENSION=" + utf8 + "\r\n", utf8},
      {"plain ASCII", "[Daily]\nEXTENSION=txt\n", "txt"},
      {"Windows-1252 beyond Latin-1",
       "[Daily]\nEXTENSION=\x80\x9C"
       "a\x81\n",
       "\xE2\x82\xAC\xC5\x93"
       "a\xC2\x81"},
      // Bytes that are valid UTF-8 with a character beyond ASCII are read as
      // UTF-8, though "\xC3\xA9" could be the two Windows-1252 letters.
      {"valid UTF-8 wins", "[Daily]\nEXTENSION=\xC3\xA9\n", "\xC3\xA9"},
      // One byte that is no UTF-8 makes the whole file Windows-1252.
      {"mixed", "[Daily]\nA=\xC3\xA9\nEXTENSION=\xE9\n", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lookup(c.text, "Daily", "EXTENSION"), c.expected) << c.what;
  }
  // The encoding is chosen for the whole file, so the bad byte on the last line also changes the
  // line before it: C3 becomes C3 83 and A9 becomes C2 A9, two characters instead of one.
  EXPECT_EQ(Lookup("[Daily]\nA=\xC3\xA9\nEXTENSION=\xE9\n", "Daily", "A"), "\xC3\x83\xC2\xA9");
}

// True needs all three: no mark, valid UTF-8 and at least one character beyond ASCII. The UTF-16
// text fails at its first byte, FF, which UTF-8 never uses.
TEST(IniReader, OnlyUtf8WithoutItsMarkIsTakenForIt) {
  EXPECT_TRUE(
      IsUtf8WithoutMark("EXTENSION=pi\xC3\xA8"
                        "ce"));
  EXPECT_FALSE(IsUtf8WithoutMark("EXTENSION=txt"));  // ASCII reads the same either way
  EXPECT_FALSE(
      IsUtf8WithoutMark("EXTENSION=pi\xE8"
                        "ce"));
  EXPECT_FALSE(
      IsUtf8WithoutMark("\xEF\xBB\xBF"
                        "EXTENSION=pi\xC3\xA8"
                        "ce"));
  EXPECT_FALSE(
      IsUtf8WithoutMark(Utf16File(u"EXTENSION=pi\u00e8"
                                  "ce",
                                  false)));
}

}  // namespace
}  // namespace coffrelis
