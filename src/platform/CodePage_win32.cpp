// Texts for programs of the ANSI code page (an engine library older than
// UTF-8 requests), to and from the program's UTF-8.
#include <windows.h>

#include "platform/Platform.h"
#include "rules/WideText.h"

namespace coffrelis::platform {

std::string ToNarrowCodePage(const std::string& text) {
  const std::wstring wide = WindowsWide(text);
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  // Where the code page cannot spell a character, its default one ('?').
  const int length =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length > 0 ? length : 0), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::string FromNarrowCodePage(const std::string& text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
  return FromWindowsWide(wide.data(), wide.size());
}

}  // namespace coffrelis::platform
