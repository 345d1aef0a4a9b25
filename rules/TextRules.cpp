/*
 * Trims, decodes, encodes and case-folds byte strings. DecodeUtf8 is the strict reader on which
 * HoldsMultibyteUtf8 and FoldCase step through a text; its 0 means invalid bytes, and each caller
 * decides what to do then: the first gives up, the second keeps the byte and moves on by one.
 * AppendUtf8 goes the other way, but checks nothing.
 */
#include "rules/TextRules.h"

#include <cwctype>
#include <limits>

namespace coffrelis {

std::string TrimBlanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// The index i must lie within the text, as the lead byte is read unchecked. On failure out is left
// untouched.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233, which is U+00E9.
    value = (value << 6) | (byte(i + k) & 0x3Fu);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

namespace {

// Folds without the C library, so ASCII letters fold the same in every locale, even one where "I"
// has another lower case.
char32_t FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char32_t>(c - 'A' + 'a') : c;
}

}  // namespace

// The caller must pass at most 0x10FFFF; a surrogate is not refused but written as three bytes.
// U+20AC gives E2 82 AC.
void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool HoldsMultibyteUtf8(std::string_view text) {
  bool multibyte = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = DecodeUtf8(text, i, c);
    // One invalid byte anywhere settles the answer, even after valid multibyte characters.
    if (length == 0) return false;
    multibyte = multibyte || length > 1;
    i += length;
  }
  return multibyte;
}

std::u32string FoldCase(std::string_view text) {
  std::u32string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t length = DecodeUtf8(text, i, cp);
    if (length == 0) {
      // Not UTF-8: keep the byte, out of the range of real characters so
      // that it never equals one.
      folded.push_back(0x110000u + static_cast<unsigned char>(text[i]));
      ++i;
    } else if (cp < 0x80) {
      folded.push_back(FoldAscii(static_cast<unsigned char>(cp)));
      i += length;
    } else if (cp > std::numeric_limits<std::wint_t>::max()) {
      // Beyond what the C library folds (Windows' wint_t holds 16 bits):
      // kept whole, never cut to another character.
      folded.push_back(cp);
      i += length;
    } else {
      // The result depends on the current LC_CTYPE, so two texts to be compared must be folded
      // under the same one.
      folded.push_back(static_cast<char32_t>(std::towlower(static_cast<std::wint_t>(cp))));
      i += length;
    }
  }
  return folded;
}

}  // namespace coffrelis
