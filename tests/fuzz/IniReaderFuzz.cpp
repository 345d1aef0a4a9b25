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

// Windows' profile reader's blanks: tab, vertical tab, form feed, space, ^Z.
bool IsProfileBlank(char c) {
  return c == '\t' || c == '\v' || c == '\f' || c == ' ' || c == '\x1A';
}

bool Trimmed(std::string_view text) {
  return text.empty() || (!IsProfileBlank(text.front()) && !IsProfileBlank(text.back()));
}

// A name is trimmed, then ends at its first NUL: blanks may come before it.
bool TrimmedAtItsStart(std::string_view text) {
  return text.empty() || !IsProfileBlank(text.front());
}

bool HasLineEndOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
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
  FUZZ_CHECK(!sections.empty() && sections[0].name.empty());  // the entries before any header
  std::set<std::u32string> names;
  for (const IniSection& section : sections) {
    FUZZ_CHECK(TrimmedAtItsStart(section.name) && !HasLineEndOrNul(section.name));
    const bool first_of_its_name = names.insert(FoldCase(section.name)).second;
    if (names.size() <= kLookedUp) {
      const IniSection* found = FindSection(sections, section.name);
      FUZZ_CHECK(!first_of_its_name || found == nullptr || found == &section);
      FUZZ_CHECK(FindSection(sections, fuzz::SwapAsciiCase(section.name)) == found);
    }
    std::set<std::u32string> keys;
    for (const IniEntry& entry : section.entries) {
      FUZZ_CHECK(TrimmedAtItsStart(entry.key) && !HasLineEndOrNul(entry.key));
      FUZZ_CHECK(entry.key.find('=') == std::string::npos);
      FUZZ_CHECK(entry.value.size() <= kIniValueLimit && !HasLineEndOrNul(entry.value));
      FUZZ_CHECK(entry.has_value || entry.value.empty());
      const bool first_of_its_key = keys.insert(FoldCase(entry.key)).second;
      // A key asked for is trimmed: "EXT " (from "EXT \0") cannot be asked for.
      if (first_of_its_key && Trimmed(entry.key) && keys.size() <= kLookedUp) {
        const std::optional<std::string> value =
            entry.has_value ? std::optional(entry.value) : std::nullopt;
        FUZZ_CHECK(FindValue(section, entry.key) == value);
        FUZZ_CHECK(FindValue(section, fuzz::SwapAsciiCase(entry.key)) == value);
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

// What a "key=value" line gives: blanks dropped, then the opening quote of
// a quoted value, then cut to the limit; the closing quote goes when it fits
// in the buffer of kIniValueLimit + 1 bytes, the last byte otherwise.
std::string ValueOf(std::string_view written) {
  while (!written.empty() && IsProfileBlank(written.front())) written.remove_prefix(1);
  while (!written.empty() && IsProfileBlank(written.back())) written.remove_suffix(1);
  const bool quoted = written.size() >= 2 && (written[0] == '"' || written[0] == '\'') &&
                      written.back() == written[0];
  if (quoted) written.remove_prefix(1);
  std::string kept(written.substr(0, kIniValueLimit));
  if (quoted && written.size() <= kIniValueLimit + 1) kept.pop_back();
  return kept;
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

  // Lines may end in CR LF or CR as well as LF (in a text of bytes: in
  // UTF-16, a byte 0A may be half of any character).
  if (!text.starts_with("\xFF\xFE") && !text.starts_with("\xFE\xFF")) {
    std::string with_cr;
    for (char c : text) {
      if (c == '\n') with_cr += '\r';
      with_cr += c;
    }
    FUZZ_CHECK(SameSections(ParseIni(with_cr), sections));
    std::string cr_alone = text;
    for (char& c : cr_alone) c = c == '\n' ? '\r' : c;
    FUZZ_CHECK(SameSections(ParseIni(cr_alone), sections));
  }

  // A job written as "[name]" and "key=value" lines is read back, whatever
  // bytes its name, key and value hold, when they can be written so: the
  // first section of a name and the first key in it win.
  const bool writable = !name.empty() && Trimmed(name) && !HasLineEndOrNul(name) && !key.empty() &&
                        Trimmed(key) && !HasLineEndOrNul(key) &&
                        key.find('=') == std::string::npos && key[0] != ';' && key[0] != '[' &&
                        !HasLineEndOrNul(value);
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
