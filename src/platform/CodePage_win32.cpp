// Texts for programs of the ANSI code page (an engine library older than
// UTF-8 requests), to and from the program's UTF-8.
#include "platform/Platform.h"
#include "rules/WideText.h"

namespace coffrelis::platform {

std::string ToNarrowCodePage(const std::string& text) { return Utf8ToAnsi(text); }

std::string FromNarrowCodePage(const std::string& text) { return AnsiToUtf8(text); }

}  // namespace coffrelis::platform
