// Fuzz target for the job's extension text: split, sorted and checked for
// duplicates as the run does it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "platform/Platform.h"
#include "rules/ExtensionList.h"

namespace {

using Items = std::vector<std::string>;
using coffrelis::fuzz::IsBlankByte;

// The items of a text without quotes, worked out field by field: the text is
// cut at every comma; a field gives its blank-separated words, or one empty
// item when it has none, except the last field, which gives an empty item only
// when it is empty and follows a comma.
Items SplitWithoutQuotes(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t comma; (comma = text.find(',')) != std::string_view::npos;) {
    fields.push_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  fields.push_back(text);
  Items items;
  for (size_t f = 0; f < fields.size(); ++f) {
    const std::string_view field = fields[f];
    bool any_word = false;
    for (size_t i = 0; i < field.size();) {
      if (IsBlankByte(field[i])) {
        ++i;
        continue;
      }
      const size_t start = i;
      while (i < field.size() && !IsBlankByte(field[i])) ++i;
      items.emplace_back(field.substr(start, i - start));
      any_word = true;
    }
    const bool last = f + 1 == fields.size();
    if (!any_word && (!last || (field.empty() && fields.size() > 1))) items.emplace_back();
  }
  return items;
}

// Items written back as a text: each quoted, its quotes doubled, commas between.
std::string JoinQuoted(const Items& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ',';
    text += '"';
    for (char c : item) text += c == '"' ? std::string("\"\"") : std::string(1, c);
    text += '"';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace coffrelis;
  fuzz::UseUtf8Locale();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Items items = SplitExtensions(text);
  if (text.find('"') == std::string_view::npos) FUZZ_CHECK(items == SplitWithoutQuotes(text));
  FUZZ_CHECK(SplitExtensions(JoinQuoted(items)) == items);

  Items sorted = items;
  SortExtensions(sorted, platform::CompareTextIgnoreCase);
  Items by_bytes = items, sorted_by_bytes = sorted;
  std::sort(by_bytes.begin(), by_bytes.end());
  std::sort(sorted_by_bytes.begin(), sorted_by_bytes.end());
  FUZZ_CHECK(sorted_by_bytes == by_bytes);  // the same items, only reordered
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    FUZZ_CHECK(platform::CompareTextIgnoreCase(sorted[i], sorted[i + 1]) <= 0);
  }

  // The run refuses a job that lists an extension twice, byte for byte. The
  // sort leaves items that compare equal in no fixed order, so "txt,TXT,txt"
  // may pass; but an item listed twice that compares equal to nothing but
  // its own copies ends next to a copy and is found.
  const std::optional<std::string> duplicate = FirstAdjacentDuplicate(sorted);
  if (duplicate) FUZZ_CHECK(std::count(items.begin(), items.end(), *duplicate) >= 2);
  if (std::adjacent_find(by_bytes.begin(), by_bytes.end()) == by_bytes.end()) {
    FUZZ_CHECK(!duplicate);
  } else if (!duplicate && items.size() <= 64) {
    for (const std::string& item : items) {
      bool only_copies_equal = std::count(items.begin(), items.end(), item) >= 2;
      for (const std::string& other : items) {
        if (other != item && platform::CompareTextIgnoreCase(item, other) == 0) {
          only_copies_equal = false;
        }
      }
      FUZZ_CHECK(!only_copies_equal);
    }
  }
  return 0;
}
