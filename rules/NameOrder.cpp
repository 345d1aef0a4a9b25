/*
 * Sorts names by a UTF-16 key made once for each. NtfsOrderKey decodes the UTF-8 and upcases it
 * unit by unit; SortInNtfsOrder then sorts pairs of key and name, so the name's own bytes settle
 * equal keys.
 */
#include "rules/NameOrder.h"

#include <algorithm>
#include <utility>

#include "rules/TextRules.h"

namespace coffrelis {

std::u16string NtfsOrderKey(std::string_view name, UpcaseUnit upcase) {
  std::u16string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t c = 0;
    const size_t length = DecodeUtf8(name, i, c);
    if (length == 0) {
      // A lone byte E9 becomes the unit DCE9; only that byte is skipped, so decoding resumes at
      // the next one.
      key.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(name[i])));
      ++i;
      continue;
    }
    i += length;
    if (c >= 0x10000) {
      // A surrogate pair: NTFS's table leaves surrogates as they are.
      key.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      key.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      key.push_back(upcase(static_cast<char16_t>(c)));
    }
  }
  return key;
}

void SortInNtfsOrder(std::vector<std::string>& names, UpcaseUnit upcase) {
  std::vector<std::pair<std::u16string, std::string>> keyed;
  keyed.reserve(names.size());
  // The move is only a cast until the pair is built, and by then the key has been made from the
  // intact name.
  for (std::string& name : names) keyed.emplace_back(NtfsOrderKey(name, upcase), std::move(name));
  std::sort(keyed.begin(), keyed.end());
  names.clear();
  for (auto& [key, name] : keyed) names.push_back(std::move(name));
}

}  // namespace coffrelis
