/*
 * Converts between UTF-16 and UTF-8 while letting lone surrogates through as three bytes.
 * WideToUtf8 joins proper pairs and writes only unpaired surrogates that way, and Utf8ToWide reads
 * both forms through DecodeUtf8OrSurrogate, so wide text survives the round trip. The opposite
 * trip can lose bytes, as invalid ones become U+FFFD. WellFormedUtf8 is for readers that accept
 * strict UTF-8 only.
 */
#include "rules/WideText.h"

#include "rules/TextRules.h"

namespace coffrelis {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// A surrogate's number in the three bytes UTF-8 would give it.
void AppendSurrogate(char32_t c, std::string& out) {
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

size_t DecodeUtf8OrSurrogate(std::string_view text, size_t i, char32_t& out) {
  // The strict reading goes first; only what it refuses is tried as a surrogate.
  if (const size_t length = DecodeUtf8(text, i, out); length != 0) return length;
  // ED A0..BF 80..BF: the numbers D800 to DFFF, which strict UTF-8 refuses.
  if (i + 3 > text.size()) return 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (byte(0) != 0xED || (byte(1) & 0xE0) != 0xA0 || (byte(2) & 0xC0) != 0x80) return 0;
  // ED A0 80 gives D000 | 800 | 0 = D800, and ED BF BF gives DFFF.
  out = 0xD000 | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  return 3;
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const char32_t unit = wide[i];
    // The bound on i + 1 comes before the reads of the next unit, so a high surrogate at the very
    // end counts as lone.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] < 0xE000) {
      // D83D DE00 gives 10000 + F400 + 200 = 1F600 in hexadecimal; the extra step below skips the
      // second unit.
      AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (wide[i + 1] - 0xDC00u), out);
      ++i;
    } else if (IsSurrogate(unit)) {
      AppendSurrogate(unit, out);
    } else {
      AppendUtf8(unit, out);
    }
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = DecodeUtf8OrSurrogate(text, i, c);
    // An invalid byte still advances by one, or the loop would never end.
    i += length == 0 ? 1 : length;
    if (length == 0) c = kReplacement;
    if (c >= 0x10000) {
      wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<char16_t>(c);
    }
  }
  return wide;
}

std::string WellFormedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = DecodeUtf8(text, i, c);
    if (length == 0) {
      // A surrogate's form counts as one character, any other byte as one.
      char32_t surrogate = 0;
      // ED A0 80 is passed over whole and gives one U+FFFD, not three.
      i += DecodeUtf8OrSurrogate(text, i, surrogate) == 3 ? 3u : 1u;
      AppendUtf8(kReplacement, out);
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Steps through the text exactly as Utf8ToWide does, so the count equals the size of its result;
// the two must change together.
size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = DecodeUtf8OrSurrogate(text, i, c);
    i += length == 0 ? 1 : length;
    // Only four-byte sequences lie beyond U+FFFF and need a pair; an invalid byte counts as the
    // one unit of its U+FFFD.
    units += length == 4 ? 2 : 1;
  }
  return units;
}

}  // namespace coffrelis
