// Reading INI text the way Windows' profile-string reader does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coffrelis {

struct IniEntry {
  std::string key;
  std::string value;       // as the reader's buffer takes it (see ParseIni)
  bool has_value = false;  // false for a line without '='
};

struct IniSection {
  std::string name;
  std::vector<IniEntry> entries;
};

// The longest value the reader gives back; longer ones are cut.
inline constexpr size_t kIniValueLimit = 2047;

// What the limit counts: bytes of UTF-8, or UTF-16 units, as Windows' wide
// reader counts a value in its buffer of characters (for every character of
// the ANSI code page, as its byte counts in the ANSI reader's buffer); cut
// so, a character beyond them is never cut in two.
enum class IniValueUnits { kUtf8Bytes, kUtf16Units };

// Parses INI text as Windows' profile reader does. A line ends at CR or LF.
// Blanks are tab, vertical tab, form feed, space and ^Z, and nothing else.
// A line starting with '[' and holding a ']' opens a section named by what
// lies between the '[' and the line's last ']'; any other line is an entry of
// the section above it (before the first, of a section without a name):
// "key=value", or a key without a value when it has no '='. Names and values
// are trimmed of blanks, and end at a NUL. A value enclosed in one pair of
// " or ' quotes loses them, then is cut to kIniValueLimit units (see
// CopiedValue in IniReader.cpp). Comments are entries whose key starts with
// ';'. The text is read as it was saved (IniTextAsUtf8), and names and values
// come in UTF-8. Every section and entry is kept; look-ups take the first.
std::vector<IniSection> ParseIni(std::string_view bytes,
                                 IniValueUnits units = IniValueUnits::kUtf8Bytes);

// The text of an INI file in UTF-8, read as it was saved: after a UTF-16
// byte-order mark (FF FE, FE FF: Notepad's "Unicode") as UTF-16; after a
// UTF-8 one as UTF-8; with no mark, as UTF-8 when it is valid UTF-8 holding
// a character beyond ASCII (Notepad's "UTF-8"), otherwise as Windows-1252
// (Notepad's "ANSI").
std::string IniTextAsUtf8(std::string_view bytes);

// True for a file of UTF-8 text without its mark (see IniTextAsUtf8), which
// Windows' own profile reader takes for the ANSI code page.
bool IsUtf8WithoutMark(std::string_view bytes);

// UTF-16 text (without its byte-order mark) in UTF-8; a lone surrogate
// becomes U+FFFD, an odd last byte is dropped.
std::string Utf16IniAsUtf8(std::string_view bytes, bool big_endian);

// The first section of exactly that name, letter case ignored, when it
// holds a key as Windows lists a section's keys: the first entry with a
// '=' that is no comment has a name.
const IniSection* FindSection(const std::vector<IniSection>& sections, std::string_view name);

// The value of the first entry of key (blanks around it ignored) in
// section, letter case ignored; none for a key without '=' (Windows' reader
// gives the default value for it, as for a key it does not find).
std::optional<std::string> FindValue(const IniSection& section, std::string_view key);

}  // namespace coffrelis
