// What the fuzz targets share: how a broken property stops the run, and the
// locale the program works under.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Stops the process, naming the property, when it does not hold: libFuzzer
// then keeps the input, and the replay test fails.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

namespace coffrelis::fuzz {

// Case folding and collation follow the locale, as in the program, which
// takes the user's; here a UTF-8 one, set once.
inline void UseUtf8Locale() {
  static const bool done = [] {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::setlocale(LC_COLLATE, "C.UTF-8");
    return true;
  }();
  (void)done;
}

// The bytes 0x00 to 0x20, the program's blanks, written out here again.
inline bool IsBlankByte(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Text with the letter case of its ASCII letters swapped.
inline std::string SwapAsciiCase(std::string_view text) {
  std::string swapped(text);
  for (char& c : swapped) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return swapped;
}

// The text before the first line feed; text keeps what follows it.
inline std::string_view TakeLine(std::string_view& text) {
  const size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace coffrelis::fuzz
