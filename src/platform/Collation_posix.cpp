// Comparing texts under the user's locale, letter case ignored.
#include <locale.h>

#include <clocale>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/FileHandles_posix.h"

namespace coffrelis::platform {

namespace {

// The text as lower-case wide characters under the calling thread's
// character set, when it decodes.
std::optional<std::wstring> FoldedWideHere(const std::string& text) {
  std::mbstate_t state{};
  const char* source = text.c_str();
  const size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
  if (length == static_cast<size_t>(-1) || text.find('\0') != std::string::npos)
    return std::nullopt;
  std::wstring wide(length, L'\0');
  source = text.c_str();
  state = std::mbstate_t{};
  std::mbsrtowcs(wide.data(), &source, length, &state);
  for (wchar_t& c : wide) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
  return wide;
}

// The character set of the collation: LC_COLLATE may be set alone
// (LC_COLLATE=fr_FR.UTF-8, LC_CTYPE left to C), and its weights are for
// the characters of its own set. Null when it cannot be loaded.
locale_t CollationCharacters() {
  static const Locale characters(
      newlocale(LC_CTYPE_MASK, std::setlocale(LC_COLLATE, nullptr), locale_t{}));
  return characters.get();
}

// The text as lower-case wide characters under LC_CTYPE, or else under the
// collation's own character set, when it decodes in either. A text's form
// depends on the text alone, so the order stays one order.
std::optional<std::wstring> FoldedWide(const std::string& text) {
  if (std::optional<std::wstring> wide = FoldedWideHere(text)) return wide;
  const locale_t characters = CollationCharacters();
  if (characters == locale_t{}) return std::nullopt;
  struct Using {
    const locale_t previous;
    ~Using() { uselocale(previous); }
  } using_characters{uselocale(characters)};
  return FoldedWideHere(text);
}

}  // namespace

int CompareTextIgnoreCase(const std::string& a, const std::string& b) {
  const std::optional<std::wstring> wa = FoldedWide(a);
  const std::optional<std::wstring> wb = FoldedWide(b);
  if (wa && wb) return std::wcscoll(wa->c_str(), wb->c_str());
  // Every text that decodes comes before every text that does not: mixing
  // the two orders between such texts would make the order go round in a
  // circle, and sorting could then keep two equal items apart.
  if (wa.has_value() != wb.has_value()) return wa ? -1 : 1;
  // Bytes that do not decode in the user's character set: compare them as
  // bytes, ASCII letters folded.
  std::string fa = a, fb = b;
  for (std::string* s : {&fa, &fb}) {
    for (char& c : *s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return fa.compare(fb);
}

}  // namespace coffrelis::platform
