// How a job's extension text becomes the list of extensions to process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coffrelis {

// Splits the text at commas and blanks; a double-quoted item may hold both,
// with "" standing for one quote. Empty items are kept.
std::vector<std::string> SplitExtensions(std::string_view text);

// Negative, zero or positive as a sorts before, with or after b.
using TextComparison = std::function<int(const std::string& a, const std::string& b)>;

// Sorts ascending by compare; items that compare equal by their bytes, so
// that copies byte for byte end up next to each other.
void SortExtensions(std::vector<std::string>& items, const TextComparison& compare);

// The first item that equals, byte for byte, the item after it.
std::optional<std::string> FirstAdjacentDuplicate(const std::vector<std::string>& items);

}  // namespace coffrelis
