// Fuzz target for the INI reader. The input is a job name, a line feed, a key,
// a line feed, a value, a line feed, then the INI text itself.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "rules/IniReader.h"
#include "rules/TextRules.h"
#include "rules/Windows1252.h"

namespace {

using namespace coffrelis;
using fuzz::IsBlankByte;

bool Trimmed(std::string_view text) {
  return text.empty() || (!IsBlankByte(text.front()) && !IsBlankByte(text.back()));
}

bool HasNulOrLineFeed(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

bool SameSections(const std::vector<IniSection>& a, const std::vector<IniSection>& b) {
  if (a.size() != b.size()) return false;
  for (size_t s = 0; s < a.size(); ++s) {
    if (a[s].name != b[s].name || a[s].entries.size() != b[s].entries.size()) return false;
    for (size_t e = 0; e < a[s].entries.size(); ++e) {
      if (a[s].entries[e].key != b[s].entries[e].key) return false;
      if (a[s].entries[e].value != b[s].entries[e].value) return false;
    }
  }
  return true;
}

// Each look-up walks the names before it: only the first ones are looked up,
// which keeps a text of many short lines from taking quadratic time.
constexpr size_t kLookedUp = 32;

// What the reader keeps of all it read.
void CheckShape(const std::vector<IniSection>& sections) {
  std::set<std::u32string> names;
  for (const IniSection& section : sections) {
    FUZZ_CHECK(Trimmed(section.name) && !HasNulOrLineFeed(section.name));
    FUZZ_CHECK(section.name.find(']') == std::string::npos);
    FUZZ_CHECK(names.insert(FoldCase(section.name)).second);  // first of a name only
    if (names.size() <= kLookedUp) {
      FUZZ_CHECK(FindSection(sections, section.name) ==
                 (section.entries.empty() ? nullptr : &section));
      FUZZ_CHECK(FindSection(sections, fuzz::SwapAsciiCase(section.name)) ==
                 FindSection(sections, section.name));
    }
    std::set<std::u32string> keys;
    for (const IniEntry& entry : section.entries) {
      FUZZ_CHECK(!entry.key.empty() && Trimmed(entry.key) && !HasNulOrLineFeed(entry.key));
      FUZZ_CHECK(entry.key.find('=') == std::string::npos);
      FUZZ_CHECK(entry.key[0] != ';' && entry.key[0] != '[');
      FUZZ_CHECK(keys.insert(FoldCase(entry.key)).second);  // first of a key only
      FUZZ_CHECK(entry.value.size() <= kIniValueLimit && !HasNulOrLineFeed(entry.value));
      if (keys.size() <= kLookedUp) {
        FUZZ_CHECK(FindValue(section, entry.key) == entry.value);
        FUZZ_CHECK(FindValue(section, fuzz::SwapAsciiCase(entry.key)) == entry.value);
      }
    }
  }
}

std::optional<std::string> Lookup(const std::vector<IniSection>& sections, std::string_view name,
                                  std::string_view key) {
  const IniSection* section = FindSection(sections, name);
  if (section == nullptr) return std::nullopt;
  return FindValue(*section, key);
}

bool HasSectionNamed(const std::vector<IniSection>& sections, std::string_view name) {
  for (const IniSection& section : sections) {
    if (FoldCase(section.name) == FoldCase(name)) return true;
  }
  return false;
}

// What a "key=value" line gives: blanks dropped, then one pair of enclosing
// quotes, then cut to the limit.
std::string ValueOf(std::string_view written) {
  while (!written.empty() && IsBlankByte(written.front())) written.remove_prefix(1);
  while (!written.empty() && IsBlankByte(written.back())) written.remove_suffix(1);
  if (written.size() >= 2 && (written[0] == '"' || written[0] == '\'') &&
      written.back() == written[0]) {
    written = written.substr(1, written.size() - 2);
  }
  return std::string(written.substr(0, kIniValueLimit));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UseUtf8Locale();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string name(fuzz::TakeLine(rest));
  const std::string key(fuzz::TakeLine(rest));
  const std::string value(fuzz::TakeLine(rest));
  const std::string text(rest);

  const std::vector<IniSection> sections = ParseIni(text);
  CheckShape(sections);
  for (const std::string_view k :
       {std::string_view(key), std::string_view("EXTENSION"), std::string_view("DELETE")}) {
    const std::optional<std::string> found = Lookup(sections, name, k);
    FUZZ_CHECK(!found || found->size() <= kIniValueLimit);
  }

  // Lines may end in CR LF as well as LF.
  std::string with_cr;
  for (char c : text) {
    if (c == '\n') with_cr += '\r';
    with_cr += c;
  }
  FUZZ_CHECK(SameSections(ParseIni(with_cr), sections));

  // A job written as "[name]" and "key=value" lines is read back, whatever
  // bytes its name, key and value hold, when they can be written so: the
  // first section of a name and the first key in it win.
  const bool writable = Trimmed(name) && name.find(']') == std::string::npos &&
                        name.find('\0') == std::string::npos && !key.empty() && Trimmed(key) &&
                        key.find('=') == std::string::npos && key.find('\0') == std::string::npos &&
                        key[0] != ';' && key[0] != '[' && value.find('\0') == std::string::npos;
  if (writable) {
    const std::string job = "[" + name + "]\n" + key + "=" + value + "\n";
    // A UTF-8 byte-order mark may come first.
    const std::vector<IniSection> job_first = ParseIni("\xEF\xBB\xBF" + job + text);
    FUZZ_CHECK(Lookup(job_first, name, key) == ValueOf(value));
    FUZZ_CHECK(Lookup(job_first, fuzz::SwapAsciiCase(name), fuzz::SwapAsciiCase(key)) ==
               ValueOf(value));

    // Without a mark, the job is read as the whole file is: as UTF-8 when
    // the file reads as UTF-8 holding a character beyond ASCII, otherwise
    // as Windows-1252, every byte one character.
    const std::string last_text = text + "\n" + job;
    const bool marked = last_text.starts_with("\xEF\xBB\xBF") ||
                        last_text.starts_with("\xFF\xFE") || last_text.starts_with("\xFE\xFF");
    if (!marked) {
      const bool utf8 = HoldsMultibyteUtf8(last_text);
      const auto as_read = [utf8](std::string_view bytes) {
        return utf8 ? std::string(bytes) : Windows1252ToUtf8(bytes);
      };
      const std::vector<IniSection> job_last = ParseIni(last_text);
      const std::vector<IniSection> before = ParseIni(as_read(text));
      const std::string name_read = as_read(name), key_read = as_read(key);
      if (HasSectionNamed(before, name_read)) {
        FUZZ_CHECK(Lookup(job_last, name_read, key_read) == Lookup(before, name_read, key_read));
      } else {
        FUZZ_CHECK(Lookup(job_last, name_read, key_read) == ValueOf(as_read(value)));
      }
    }
  }
  return 0;
}
