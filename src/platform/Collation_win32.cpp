// Comparing texts under the user's locale, letter case ignored.
#include <windows.h>

#include "platform/Platform.h"

namespace coffrelis::platform {

int CompareTextIgnoreCase(const std::string& a, const std::string& b) {
  // CompareStringA gives 1, 2 or 3 for less, equal, greater.
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) -
         CSTR_EQUAL;
}

}  // namespace coffrelis::platform
