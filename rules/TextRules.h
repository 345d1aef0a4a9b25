// Rules on byte strings shared by the whole program.
#pragma once

#include <string>
#include <string_view>

namespace coffrelis {

// True for the bytes 0x00 to 0x20, which the program treats as blanks.
constexpr bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Text without blanks at its start and end.
std::string TrimBlanks(std::string_view text);

// Decodes the UTF-8 sequence at text[i] into out; returns its length, or 0
// when the bytes there are not a valid, shortest-form sequence.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& out);

// Appends the character c to out in UTF-8.
void AppendUtf8(char32_t c, std::string& out);

// True when the text is UTF-8 throughout and holds at least one character
// beyond ASCII: what tells a UTF-8 file without its mark from one in a
// single-byte code page, which is seldom valid UTF-8 by chance.
bool HoldsMultibyteUtf8(std::string_view text);

// Text with letter case removed, for comparisons that ignore it. Valid UTF-8
// sequences are folded character by character under the process's LC_CTYPE;
// any other byte is folded as ASCII and otherwise kept.
std::u32string FoldCase(std::string_view text);

}  // namespace coffrelis
