/*
 * Decodes an INI file's bytes to UTF-8, then splits them into sections and entries in file order.
 * ParseIni keeps the first of any repeated section or key, judged by folded case, and the lookups
 * fold names the same way, so they can stop at the first match.
 */
#include "rules/IniReader.h"

#include <cstdint>
#include <set>

#include "rules/TextRules.h"
#include "rules/WideText.h"
#include "rules/Windows1252.h"

namespace coffrelis {

namespace {

bool SameName(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

std::string Unquote(std::string value) {
  // The size test keeps a lone quote from counting as both ends; only one matching pair is
  // removed.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The value cut to kIniValueLimit units.
void CutValue(std::string& value, IniValueUnits units) {
  if (units == IniValueUnits::kUtf8Bytes) {
    if (value.size() > kIniValueLimit) value.resize(kIniValueLimit);
    return;
  }
  size_t taken = 0;
  for (size_t i = 0; i < value.size();) {
    char32_t c = 0;
    const size_t length = DecodeUtf8(value, i, c);
    // A four-byte sequence is a surrogate pair in UTF-16 and costs two units; a malformed byte
    // costs one. A character that would pass the limit is dropped whole.
    taken += length == 4 ? 2 : 1;
    if (taken > kIniValueLimit) {
      value.resize(i);
      return;
    }
    i += length == 0 ? 1 : length;
  }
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
  std::vector<IniSection> sections;
  IniSection* current = nullptr;  // null before the first section and in repeated ones
  std::set<std::u32string> section_names, current_keys;  // folded
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find('\0'));
    const std::string trimmed = TrimBlanks(line);
    if (trimmed.empty() || trimmed[0] == ';') continue;
    if (trimmed[0] == '[') {
      const size_t close = trimmed.find(']');
      // Without a closing bracket, close - 1 is still huge and substr stops at the line's end, so
      // "[Main" names Main. Text after the bracket is ignored.
      std::string name = TrimBlanks(std::string_view(trimmed).substr(1, close - 1));
      current = nullptr;
      if (section_names.insert(FoldCase(name)).second) {
        // Growing the vector may move earlier sections, which is harmless because current is
        // replaced in the same step.
        current = &sections.emplace_back(IniSection{std::move(name), {}});
        current_keys.clear();
      }
      continue;
    }
    // The first equals sign splits the line, so "a=b=c" gives key a and value b=c.
    const size_t equals = trimmed.find('=');
    if (current == nullptr || equals == std::string::npos) continue;
    std::string key = TrimBlanks(std::string_view(trimmed).substr(0, equals));
    if (key.empty() || !current_keys.insert(FoldCase(key)).second) continue;
    // Trimming comes before unquoting, so blanks inside quotes survive; cutting comes last, so the
    // removed quotes do not count towards the limit.
    std::string value = Unquote(TrimBlanks(std::string_view(trimmed).substr(equals + 1)));
    CutValue(value, units);
    current->entries.push_back(IniEntry{std::move(key), std::move(value)});
  }
  return sections;
}

const IniSection* FindSection(const std::vector<IniSection>& sections, std::string_view name) {
  for (const IniSection& s : sections) {
    // A section without entries is reported like an absent one. The pointer refers into the
    // caller's vector and lasts only while that is unchanged.
    if (SameName(s.name, name)) return s.entries.empty() ? nullptr : &s;
  }
  return nullptr;
}

std::optional<std::string> FindValue(const IniSection& section, std::string_view key) {
  for (const IniEntry& e : section.entries) {
    // A key with an empty value gives an empty string, distinct from the nullopt of a missing key.
    if (SameName(e.key, key)) return e.value;
  }
  return std::nullopt;
}

}  // namespace coffrelis
