/*
 * Turns INI text into sections of key and value entries in a single pass, then answers look-ups by
 * walking them in order. Names and keys are compared case-folded, and the first of each wins:
 * parsing drops later duplicates, so a look-up can stop at its first match.
 */
#include "rules/IniReader.h"

#include <set>

#include "rules/TextRules.h"

namespace coffrelis {

namespace {

bool SameName(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

std::string Unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::vector<IniSection> ParseIni(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<IniSection> sections;
  // Points into sections, which may move its elements as it grows; the emplace_back below
  // therefore sets it anew each time.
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
      // Without a ']' the count is huge and substr takes the rest of the line as the name.
      std::string name = TrimBlanks(std::string_view(trimmed).substr(1, close - 1));
      current = nullptr;
      // A repeated section leaves current null, so its keys are skipped, not merged.
      if (section_names.insert(FoldCase(name)).second) {
        current = &sections.emplace_back(IniSection{std::move(name), {}});
        current_keys.clear();
      }
      continue;
    }
    const size_t equals = trimmed.find('=');
    if (current == nullptr || equals == std::string::npos) continue;
    std::string key = TrimBlanks(std::string_view(trimmed).substr(0, equals));
    if (key.empty() || !current_keys.insert(FoldCase(key)).second) continue;
    // Trimming comes before unquoting, so blanks inside quotes survive: k = " a " gives a value of
    // three characters.
    std::string value = Unquote(TrimBlanks(std::string_view(trimmed).substr(equals + 1)));
    if (value.size() > kIniValueLimit) value.resize(kIniValueLimit);
    current->entries.push_back(IniEntry{std::move(key), std::move(value)});
  }
  return sections;
}

const IniSection* FindSection(const std::vector<IniSection>& sections, std::string_view name) {
  for (const IniSection& s : sections) {
    // A section without entries is reported as absent.
    if (SameName(s.name, name)) return s.entries.empty() ? nullptr : &s;
  }
  return nullptr;
}

std::optional<std::string> FindValue(const IniSection& section, std::string_view key) {
  for (const IniEntry& e : section.entries) {
    if (SameName(e.key, key)) return e.value;
  }
  return std::nullopt;
}

}  // namespace coffrelis
