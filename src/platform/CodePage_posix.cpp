// Texts for programs of the system's narrow code page: here, the program's
// own texts, as they are.
#include "platform/Platform.h"

namespace coffrelis::platform {

std::string ToNarrowCodePage(const std::string& text) { return text; }

std::string FromNarrowCodePage(const std::string& text) { return text; }

}  // namespace coffrelis::platform
