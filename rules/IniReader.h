// Reading INI text the way Windows' profile-string reader does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coffrelis {

struct IniEntry {
  std::string key;
  std::string value;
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

// Parses INI text: "[name]" lines open sections; "key=value" lines are the
// entries of the section above them; lines starting with ';' are comments and
// every other line is ignored. Names and values are trimmed of blanks; a value
// enclosed in one pair of " or ' quotes loses them, then is cut to
// kIniValueLimit units. A line ends at LF (a CR before it is dropped) or at a NUL.
// The text is read as it was saved (IniTextAsUtf8), and names and values
// come in UTF-8. Only the first section of a name and the first entry of a
// key in it are kept.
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

// The section of that name, letter case ignored, when it holds a key.
const IniSection* FindSection(const std::vector<IniSection>& sections, std::string_view name);

// The value of key in section, letter case ignored.
std::optional<std::string> FindValue(const IniSection& section, std::string_view key);

}  // namespace coffrelis
