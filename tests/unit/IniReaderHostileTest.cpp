// The INI reader on text nobody should write but anybody can: binary bytes,
// huge files and lines, missing line ends, NUL bytes, odd job names.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules/IniReader.h"
#include "rules/Windows1252.h"

namespace coffrelis {
namespace {

using namespace std::string_literals;

// One question put to a parsed text. An expected std::nullopt covers two outcomes, no such section
// and a section that gives no value for the key, and it differs from an expected empty string.
struct Lookup {
  std::string section;
  std::string key;
  std::optional<std::string> expected;
};

// One row of the table: a text and what must come out of it. Several lookups let a row hold the
// name that matches beside near misses that must not.
struct HostileText {
  std::string what;
  std::string text;
  std::vector<Lookup> lookups;
};

// Bytes of every value, line feeds and NULs included, the same on every run.
std::string Garbage(size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed makes a failure on these bytes repeatable.
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, the lowest one merely
    // alternating, so each byte is taken from the top eight. The multiplication wraps modulo 2^32:
    // the first state is 3554416254, whose top byte is 0xD3.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string Repeat(std::string_view unit, size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// A job holding enough entries to make the whole text at least 10 MB, with
// the entry looked for after all of them and another job after it.
std::string TenMegabytes() {
  std::string text = "[Daily]\n";
  const std::string filler(100, 'v');
  // The size is tested before each entry, so the loop stops at the first total of 10,000,000 or
  // more. After the 8 bytes of the header the entries take 104 to 108 bytes each, and the last key
  // is K92695. The number keeps the keys distinct.
  for (int n = 0; text.size() < 10'000'000; ++n)
    text += "K" + std::to_string(n) + "=" + filler + "\n";
  return text + "EXTENSION=txt\n[Late]\nEXTENSION=doc";
}

std::string EveryNonBlankByte() {
  std::string bytes;
  // These are 223 bytes, with quotes, '=', ';' and brackets among them. 0x80 comes right after
  // 0x7F, a continuation byte without a lead byte, which is what makes the run invalid as UTF-8.
  // The counter is an int because an 8-bit one could not pass 0xFF to end the loop.
  for (int c = 0x21; c <= 0xFF; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

TEST(IniReaderHostile, ReadsTheJobsThatAreThere) {
  // 1,048,576 bytes, used in turn as a value, a section name, a key and a line of its own. Only
  // the value is expected back shortened; the name and the key must match at full length.
  const std::string megabyte(1 << 20, 'x');
  // 1667 times "Nom" is 5001 bytes, so the cut to 5000 leaves a name ending in "No". The lookups
  // one byte shorter and one byte longer must then fail, which shows that the whole name is
  // compared.
  const std::string long_name = Repeat("Nom", 1667).substr(0, 5000);
  const std::string long_accented = Repeat("\xC3\x89t\xC3\xA9", 1000);        // "Été", 5000 bytes
  // Differs from the name above in one byte of each "Été", 0xA9 for 0x89, so it is found only if
  // letters beyond ASCII are compared without regard to case.
  const std::string long_accented_lower = Repeat("\xC3\xA9t\xC3\xA9", 1000);  // "été"
  // What is left of the megabyte as a value. The quoted one must give the same, its opening quote
  // not counted in the limit.
  const std::string cut(kIniValueLimit, 'x');
  // Literals with \0 in them carry the s suffix, since a std::string made from a plain literal
  // stops at the first NUL: "[Daily]\0junk" would become "[Daily]" and the row would test nothing
  // of what follows.
  const HostileText cases[] = {
      {"binary garbage before a job",
       Garbage(1 << 16) + "\n[Daily]\nEXTENSION=txt\nDELETE=1\n",
       {{"Daily", "EXTENSION", "txt"}, {"Daily", "DELETE", "1"}}},
      {"binary garbage after a job",
       "[Daily]\nEXTENSION=txt\n" + Garbage(1 << 16),
       {{"Daily", "EXTENSION", "txt"}}},
      // No UTF-8: the file is Windows-1252, every byte one character.
      {"every byte but blanks in a value",
       "[Daily]\nEXTENSION=" + EveryNonBlankByte() + "\n",
       {{"Daily", "EXTENSION", Windows1252ToUtf8(EveryNonBlankByte())}}},
      {"a 10 MB file",
       TenMegabytes(),
       {{"Daily", "EXTENSION", "txt"},
        {"Daily", "k0", std::string(100, 'v')},
        {"Late", "EXTENSION", "doc"}}},
      {"a 1 MB value",
       "[Daily]\nEXTENSION=" + megabyte + "\nDELETE=1\n",
       {{"Daily", "EXTENSION", cut}, {"Daily", "DELETE", "1"}}},
      {"a 1 MB value ending the file",
       "[Daily]\nEXTENSION=" + megabyte,
       {{"Daily", "EXTENSION", cut}}},
      {"a 1 MB quoted value",
       "[Daily]\nEXTENSION=\"" + megabyte + "\"\n",
       {{"Daily", "EXTENSION", cut}}},
      {"a 1 MB section name",
       "[" + megabyte + "]\nEXTENSION=txt\n",
       {{megabyte, "EXTENSION", "txt"}, {std::string(1 << 20, 'X'), "EXTENSION", "txt"}}},
      {"a 1 MB key",
       "[Daily]\n" + megabyte + "=1\nEXTENSION=txt\n",
       {{"Daily", megabyte, "1"}, {"Daily", "EXTENSION", "txt"}}},
      {"a 1 MB line without an equals sign",
       "[Daily]\n" + megabyte + "\nEXTENSION=txt",
       {{"Daily", "EXTENSION", "txt"}, {"Daily", megabyte, std::nullopt}}},
      {"1 MB of blanks before a key",
       "[Daily]\n" + std::string(1 << 20, ' ') + "EXTENSION = txt\n",
       {{"Daily", "EXTENSION", "txt"}}},
      {"no final line end after a value", "[Daily]\nDELETE=1", {{"Daily", "DELETE", "1"}}},
      {"no final line end after a closing quote",
       "[Daily]\nEXTENSION=\"a b\"",
       {{"Daily", "EXTENSION", "a b"}}},
      {"no final line end after a CR",
       "[Daily]\r\nEXTENSION=txt\r",
       {{"Daily", "EXTENSION", "txt"}}},
      {"no final line end after a key without a value",
       "[Daily]\nEXTENSION",
       {{"Daily", "EXTENSION", std::nullopt}}},
      {"NUL bytes ending lines early",
       "[Daily]\0junk\nEXTENSION=t\0xt\nDELETE=1"s,
       {{"Daily", "EXTENSION", "t"}, {"Daily", "DELETE", "1"}}},
      {"a NUL byte before a section",
       "\0[Daily]\nEXTENSION=txt\n"s,
       {{"Daily", "EXTENSION", std::nullopt}}},
      {"a NUL byte inside a key",
       "[Daily]\nEXT\0ENSION=txt\n"s,
       {{"Daily", "EXTENSION", std::nullopt}, {"Daily", "EXT", "txt"}}},  // the key ends at it
      {"lines of NUL bytes between entries",
       "[Daily]\nEXTENSION=txt\n\0\0\0\n\0\r\nDELETE=1\n"s,
       {{"Daily", "EXTENSION", "txt"}, {"Daily", "DELETE", "1"}}},
      {"a 5,000-byte section name",
       "[" + long_name + "]\r\nEXTENSION=txt\r\n",
       {{long_name, "EXTENSION", "txt"},
        {"nOM" + long_name.substr(3), "EXTENSION", "txt"},
        {long_name.substr(0, 4999), "EXTENSION", std::nullopt},
        {long_name + "N", "EXTENSION", std::nullopt}}},
      {"a 5,000-byte accented section name",
       "[" + long_accented + "]\nEXTENSION=txt\n",
       {{long_accented_lower, "EXTENSION", "txt"}}},
      {"a job name with blanks",
       "[Daily job]\nEXTENSION=txt\n[  Weekly   job  ]\nEXTENSION=doc\n",
       {{"daily JOB", "EXTENSION", "txt"},
        {"Dailyjob", "EXTENSION", std::nullopt},
        {"Daily  job", "EXTENSION", std::nullopt},
        {"Weekly   job", "EXTENSION", "doc"},
        {"Weekly job", "EXTENSION", std::nullopt}}},
      {"job names in quotes",
       "[\"Daily\"]\nEXTENSION=txt\n['Weekly']\nEXTENSION=doc\n",
       {{"\"Daily\"", "EXTENSION", "txt"},
        {"Daily", "EXTENSION", std::nullopt},
        {"'Weekly'", "EXTENSION", "doc"},
        {"Weekly", "EXTENSION", std::nullopt}}},
      {"a key in quotes",
       "[Daily]\n\"EXTENSION\"=txt\n",
       {{"Daily", "\"EXTENSION\"", "txt"}, {"Daily", "EXTENSION", std::nullopt}}},
      {"job names with brackets",
       "[[Daily]]\nEXTENSION=txt\n[Wee[kly]\nEXTENSION=doc\n[Monthly]]\nEXTENSION=csv\n",
       // A name runs to the line's last ']'.
       {{"[Daily", "EXTENSION", std::nullopt},
        {"[Daily]", "EXTENSION", "txt"},
        {"Daily", "EXTENSION", std::nullopt},
        {"Wee[kly", "EXTENSION", "doc"},
        {"Monthly", "EXTENSION", std::nullopt},
        {"Monthly]", "EXTENSION", "csv"}}},
      // The entries before any header come first under the empty name.
      {"an empty job name", "[ ]\nEXTENSION=txt\n", {{"", "EXTENSION", std::nullopt}}},
      {"an empty job name before any header",
       "EXTENSION=txt\n[ ]\nEXTENSION=doc\n",
       {{"", "EXTENSION", "txt"}}},
      {"a value in brackets", "[Daily]\nEXTENSION=[txt]\n", {{"Daily", "EXTENSION", "[txt]"}}},
  };
  for (const HostileText& c : cases) {
    // Parsed once for each text and kept through its lookups, so that a section pointer into this
    // vector stays valid while it is used.
    const std::vector<IniSection> sections = ParseIni(c.text);
    for (const Lookup& l : c.lookups) {
      const IniSection* section = FindSection(sections, l.section);
      const std::optional<std::string> value =
          section == nullptr ? std::nullopt : FindValue(*section, l.key);
      // EXPECT lets the other lookups and rows run after a failure. Names are cut to 40 bytes
      // because some are a megabyte long.
      EXPECT_EQ(value, l.expected)
          << c.what << ": [" << l.section.substr(0, 40) << "] " << l.key.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace coffrelis
