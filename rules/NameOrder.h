// The order in which NTFS lists a folder: names compared by their UTF-16
// code units, each made upper case by the volume's table, as numbers. The
// Linux program lists a folder in that order too, so that its report and the
// numbers of taken archive names do not depend on the folder's history.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace coffrelis {

// Makes one UTF-16 code unit upper case.
using UpcaseUnit = char16_t (*)(char16_t);

// The name's key in that order: its UTF-8 read as UTF-16 code units made
// upper case. A byte that is no UTF-8 stands for the unit DC00 + the byte
// (a lone surrogate, which no real character is).
std::u16string NtfsOrderKey(std::string_view name, UpcaseUnit upcase);

// Sorts names in that order; names of the same key (a and A, on a file
// system that tells them apart) by their bytes, so that the order is one.
void SortInNtfsOrder(std::vector<std::string>& names, UpcaseUnit upcase);

}  // namespace coffrelis
