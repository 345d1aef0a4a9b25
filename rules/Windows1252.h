// The Windows-1252 code page (Windows' "ANSI" in Western Europe), to and from
// UTF-8: a job file saved as ANSI on Windows and read on Linux, or saved as
// UTF-8 without its mark and read on Windows.
#pragma once

#include <string>
#include <string_view>

namespace coffrelis {

// The text in UTF-8. The five bytes the code page leaves undefined (81, 8D,
// 8F, 90, 9D) stand for the control characters of the same number, as
// Windows converts them.
std::string Windows1252ToUtf8(std::string_view text);

// The text in Windows-1252: a character the code page cannot spell, or a
// byte that is no UTF-8, becomes '?', as Windows writes it.
std::string Utf8ToWindows1252(std::string_view text);

}  // namespace coffrelis
