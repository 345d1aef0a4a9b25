// Comparing texts under the user's locale, letter case ignored.
#include <windows.h>

#include "platform/Platform.h"
#include "rules/WideText.h"

namespace coffrelis::platform {

int CompareTextIgnoreCase(const std::string& a, const std::string& b) {
  // The wide comparison that CompareStringA makes of its texts once it has
  // them in UTF-16, here for every character, the ANSI code page's or not.
  // It gives 1, 2 or 3 for less, equal, greater.
  const std::wstring wide_a = WindowsWide(a);
  const std::wstring wide_b = WindowsWide(b);
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, wide_a.data(),
                        static_cast<int>(wide_a.size()), wide_b.data(),
                        static_cast<int>(wide_b.size())) -
         CSTR_EQUAL;
}

}  // namespace coffrelis::platform
