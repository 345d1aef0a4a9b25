// Windows' wide (UTF-16) names and the program's text, UTF-8 on every
// platform. Windows lets a name hold any sequence of 16-bit units, a
// surrogate without its pair included; such a surrogate is kept as the three
// bytes UTF-8 would give its number (the "WTF-8" form), so that every name
// the system lists comes back to the system unchanged.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>

#include "rules/PathRules.h"
#endif

namespace coffrelis {

// Like DecodeUtf8 (rules/TextRules.h), but a surrogate's three-byte form is
// taken too: its number comes out in out.
size_t DecodeUtf8OrSurrogate(std::string_view text, size_t i, char32_t& out);

// Wide text in UTF-8, a lone surrogate in its three-byte form.
std::string WideToUtf8(std::u16string_view wide);

// UTF-8 text (with the three-byte form of lone surrogates) in UTF-16; each
// byte that is no UTF-8 becomes U+FFFD.
std::u16string Utf8ToWide(std::string_view text);

// The text with each lone surrogate, and each byte that is no UTF-8, made
// U+FFFD: what a reader that wants UTF-8 (an archive's entry name) can take.
std::string WellFormedUtf8(std::string_view text);

// How many UTF-16 units the text takes.
size_t Utf16Length(std::string_view text);

#ifdef _WIN32
// The same for Windows' own wchar_t, which is a UTF-16 unit there.
inline std::wstring WindowsWide(std::string_view text) {
  const std::u16string wide = Utf8ToWide(text);
  return std::wstring(wide.begin(), wide.end());
}
inline std::string FromWindowsWide(const wchar_t* wide, size_t length) {
  return WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide), length));
}
inline std::string FromWindowsWide(const wchar_t* wide) {
  return FromWindowsWide(wide, std::char_traits<wchar_t>::length(wide));
}

// The wide path to give Windows' file functions for a path of any length
// (LongWindowsPath), and for exactly that path, a last blank or dot kept
// (ExactWindowsPath; empty when it cannot be given so).
inline std::wstring SystemPath(std::string_view path) { return WindowsWide(LongWindowsPath(path)); }
inline std::wstring ExactSystemPath(std::string_view path) {
  return WindowsWide(ExactWindowsPath(path));
}

// Text of the ANSI code page (a program, or an engine library, that knows no
// other) in UTF-8, and UTF-8 in it, where a character the code page cannot
// spell becomes its default one ('?'), never a "best fit": Ł made L would
// name another file (L.txt for Ł.txt), which a name with '?' never does.
inline std::string AnsiToUtf8(std::string_view text) {
  const int size = static_cast<int>(text.size());
  const int length = size == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
  return FromWindowsWide(wide.data(), wide.size());
}
inline std::string Utf8ToAnsi(std::string_view text) {
  const std::wstring wide = WindowsWide(text);
  const int size = static_cast<int>(wide.size());
  const int length = size == 0 ? 0
                               : WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                                     size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, narrow.data(), length,
                        nullptr, nullptr);
  }
  return narrow;
}
#endif

}  // namespace coffrelis
