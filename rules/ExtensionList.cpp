#include "rules/ExtensionList.h"

#include <algorithm>

#include "rules/TextRules.h"

namespace coffrelis {

// Blanks are the bytes up to 0x20. NUL counts as one too: it never reaches
// here from the job's file, and treating it so keeps the loop moving.
std::vector<std::string> SplitExtensions(std::string_view text) {
  std::vector<std::string> items;
  size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && IsBlank(text[i])) ++i;
  };
  skip_blanks();
  while (i < text.size()) {
    std::string item;
    if (text[i] == '"') {
      // A quoted item ends at the first quote not doubled; an unclosed one
      // takes the rest of the text.
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      const size_t start = i;
      while (i < text.size() && !IsBlank(text[i]) && text[i] != ',') ++i;
      item.assign(text.substr(start, i - start));
    }
    items.push_back(std::move(item));
    skip_blanks();
    if (i < text.size() && text[i] == ',') {
      if (i + 1 == text.size()) items.emplace_back();
      ++i;
      skip_blanks();
    }
  }
  return items;
}

void SortExtensions(std::vector<std::string>& items, const TextComparison& compare) {
  // Items the comparison holds equal (txt, TXT) are ordered by their bytes,
  // so that exact copies always stand side by side for FirstAdjacentDuplicate.
  std::sort(items.begin(), items.end(), [&](const std::string& a, const std::string& b) {
    const int order = compare(a, b);
    return order != 0 ? order < 0 : a < b;
  });
}

std::optional<std::string> FirstAdjacentDuplicate(const std::vector<std::string>& items) {
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i] == items[i + 1]) return items[i];
  }
  return std::nullopt;
}

}  // namespace coffrelis
