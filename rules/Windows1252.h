// The Windows-1252 code page (Windows' "ANSI" in Western Europe), to and from
// UTF-8: a job file saved as ANSI and read as UTF-8, and the Windows
// program's console, whose bytes are Windows-1252's.
#pragma once

#include <string>
#include <string_view>

namespace coffrelis {

// The text in UTF-8. The five bytes the code page leaves undefined (81, 8D,
// 8F, 90, 9D) stand for the control characters of the same number, as
// Windows converts them.
std::string Windows1252ToUtf8(std::string_view text);

// The text in Windows-1252: a character the code page cannot spell, or a
// byte that is no UTF-8, becomes '?', as Windows writes it. A lone
// surrogate's three-byte form (rules/WideText.h) is one character.
std::string Utf8ToWindows1252(std::string_view text);

// The same into out, without allocating: text from the byte at from on,
// until out holds capacity bytes; from moves past what was converted, and
// the bytes written are returned.
size_t Utf8ToWindows1252(std::string_view text, size_t& from, char* out, size_t capacity);

// The byte that spells the character c in Windows-1252, or '?'.
char Windows1252ByteOf(char32_t c);

}  // namespace coffrelis
