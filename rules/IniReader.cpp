#include "rules/IniReader.h"

#include <algorithm>
#include <cstdint>

#include "rules/TextRules.h"
#include "rules/WideText.h"
#include "rules/Windows1252.h"

namespace coffrelis {

namespace {

bool SameName(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

// The blanks of Windows' profile reader: tab, vertical tab, form feed, space,
// and ^Z (MS-DOS's end of file). Other control bytes are characters.
bool IsProfileBlank(char c) {
  return c == '\t' || c == '\v' || c == '\f' || c == ' ' || c == '\x1A' || c == '\r' || c == '\n';
}

std::string_view TrimProfileBlanks(std::string_view text) {
  while (!text.empty() && IsProfileBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsProfileBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A name or value as the reader's C strings see it: up to its first NUL.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// The length in units of each character of value, in order.
std::vector<size_t> CharacterUnits(std::string_view value, IniValueUnits units) {
  std::vector<size_t> lengths;
  for (size_t i = 0; i < value.size();) {
    char32_t c = 0;
    const size_t length = units == IniValueUnits::kUtf8Bytes ? 1 : DecodeUtf8(value, i, c);
    lengths.push_back(length == 4 ? 2 : 1);
    i += length == 0 ? 1 : length;
  }
  return lengths;
}

// The bytes of value's first characters.
size_t BytesOfCharacters(std::string_view value, size_t characters, IniValueUnits units) {
  size_t i = 0;
  for (; characters > 0 && i < value.size(); --characters) {
    char32_t c = 0;
    const size_t length = units == IniValueUnits::kUtf8Bytes ? 1 : DecodeUtf8(value, i, c);
    i += length == 0 ? 1 : length;
  }
  return i;
}

// What the reader copies of a value into its buffer of kIniValueLimit + 1
// units: a value opening and closing with the same quote loses the opening
// one, then as much as fits, whole characters only; the closing quote goes
// only when the whole value fitted in the buffer with it (so a value that
// fills the buffer exactly loses its last character instead).
std::string CopiedValue(std::string_view value, IniValueUnits units) {
  const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                      value.back() == value.front();
  if (quoted) value.remove_prefix(1);
  const std::vector<size_t> lengths = CharacterUnits(value, units);
  size_t total = 0;
  for (const size_t length : lengths) total += length;
  size_t kept = 0, taken = 0;
  while (kept < lengths.size() && taken + lengths[kept] <= kIniValueLimit) taken += lengths[kept++];
  if (quoted && total <= kIniValueLimit + 1 && kept > 0) --kept;
  return std::string(value.substr(0, BytesOfCharacters(value, kept, units)));
}

}  // namespace

std::string Utf16IniAsUtf8(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // An odd last byte is ignored.
  for (size_t at = 0; at + 1 < bytes.size(); at += 2) {
    const auto first = static_cast<uint8_t>(bytes[at]);
    const auto second = static_cast<uint8_t>(bytes[at + 1]);
    units += static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  }
  // A surrogate without its pair stands for no character.
  return WellFormedUtf8(WideToUtf8(units));
}

std::string IniTextAsUtf8(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return Utf16IniAsUtf8(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return Utf16IniAsUtf8(bytes.substr(2), true);
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (HoldsMultibyteUtf8(bytes)) return std::string(bytes);
  return Windows1252ToUtf8(bytes);  // plain ASCII comes out as it went in
}

// Must stay in step with the order of tests in IniTextAsUtf8: true exactly when that function
// reaches its unmarked UTF-8 case.
bool IsUtf8WithoutMark(std::string_view bytes) {
  return !bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF") &&
         !bytes.starts_with("\xEF\xBB\xBF") && HoldsMultibyteUtf8(bytes);
}

std::vector<IniSection> ParseIni(std::string_view bytes, IniValueUnits units) {
  const std::string utf8 = IniTextAsUtf8(bytes);
  std::string_view text = utf8;
  // Entries before the first header belong to a section without a name.
  std::vector<IniSection> sections(1);
  while (!text.empty()) {
    // A line ends at CR or LF; a run of them ends it once.
    const size_t end = std::min(text.find_first_of("\r\n"), text.size());
    const std::string_view line = TrimProfileBlanks(text.substr(0, end));
    text.remove_prefix(std::min(text.find_first_not_of("\r\n", end), text.size()));
    if (line.empty()) continue;
    // A header runs to the line's last ']'; a '[' line without one is an entry.
    const size_t close = line.find_last_of(']');
    if (line.front() == '[' && close != std::string_view::npos && close > 0) {
      const std::string_view name = TrimProfileBlanks(line.substr(1, close - 1));
      sections.push_back(IniSection{std::string(UpToNul(name)), {}});
      continue;
    }
    IniSection& current = sections.back();
    const size_t equals = line.find('=');
    const std::string_view key = TrimProfileBlanks(line.substr(0, equals));
    // Of lines with no key name before their '=', only the first of a run is kept.
    if (key.empty() && !current.entries.empty() && current.entries.back().key.empty()) continue;
    IniEntry entry{std::string(UpToNul(key)), {}, equals != std::string_view::npos};
    if (entry.has_value) {
      entry.value = CopiedValue(UpToNul(TrimProfileBlanks(line.substr(equals + 1))), units);
    }
    current.entries.push_back(std::move(entry));
  }
  return sections;
}

const IniSection* FindSection(const std::vector<IniSection>& sections, std::string_view name) {
  for (const IniSection& s : sections) {
    if (!SameName(s.name, UpToNul(name))) continue;
    // The keys as Windows lists them: entries with a '=', comments left out;
    // a list that starts with an empty name reads as empty.
    for (const IniEntry& e : s.entries) {
      if (!e.has_value || e.key.starts_with(';')) continue;
      return e.key.empty() ? nullptr : &s;
    }
    return nullptr;
  }
  return nullptr;
}

std::optional<std::string> FindValue(const IniSection& section, std::string_view key) {
  const std::string_view wanted = TrimProfileBlanks(UpToNul(key));
  for (const IniEntry& e : section.entries) {
    if (SameName(e.key, wanted)) return e.has_value ? std::optional(e.value) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace coffrelis
