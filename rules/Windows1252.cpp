/*
 * Converts text between UTF-8 and Windows-1252 one character at a time, both directions sharing
 * one table for bytes 80 to 9F and keeping the number elsewhere.
 */
#include "rules/Windows1252.h"

#include <array>

#include "rules/TextRules.h"
#include "rules/WideText.h"

namespace coffrelis {

namespace {

// The characters of the bytes 80 to 9F; the rest of the code page is Latin-1.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t CharacterOf(unsigned char byte) {
  // Byte 0x85 takes entry 5, 0x2026; 0xE9 lies outside the range and keeps its number.
  return byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : byte;
}

}  // namespace

std::string Windows1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char byte : text) AppendUtf8(CharacterOf(static_cast<unsigned char>(byte)), out);
  return out;
}

char Windows1252ByteOf(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  // U+0081 finds its own entry and gives byte 81, but U+0080 is in no entry and ends as '?'.
  for (size_t k = 0; k < kHighControls.size(); ++k) {
    if (kHighControls[k] == c) return static_cast<char>(0x80 + k);
  }
  return '?';
}

size_t Utf8ToWindows1252(std::string_view text, size_t& from, char* out, size_t capacity) {
  size_t written = 0;
  while (from < text.size() && written < capacity) {
    char32_t c = 0;
    const size_t length = DecodeUtf8OrSurrogate(text, from, c);
    // Length 0 means nothing decoded here: stepping one byte keeps the loop moving and gives one
    // '?' per such byte.
    from += length == 0 ? 1 : length;
    out[written++] = length == 0 ? '?' : Windows1252ByteOf(c);
  }
  return written;
}

std::string Utf8ToWindows1252(std::string_view text) {
  // Never more bytes than the text has: one for each character.
  std::string out(text.size(), '\0');
  size_t from = 0;
  // One call reaches the end of text, as each step consumes at least the one byte it writes.
  out.resize(Utf8ToWindows1252(text, from, out.data(), out.size()));
  return out;
}

}  // namespace coffrelis
