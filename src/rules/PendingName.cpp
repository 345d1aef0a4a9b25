/*
 * Builds and recognises pending names from one shared prefix and length, so the two stay in step.
 */
#include "rules/PendingName.h"

#include <algorithm>

namespace coffrelis {

namespace {

constexpr std::string_view kPrefix = ".coffrelis-";
constexpr size_t kRandomLength = 6;

// Plain ranges keep the test independent of the locale.
bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string PendingNameTemplate() { return std::string(kPrefix) + std::string(kRandomLength, 'X'); }

bool IsPendingName(std::string_view name) {
  // 11 characters of prefix and 6 random ones: any other length than 17 is refused.
  if (name.size() != kPrefix.size() + kRandomLength || !name.starts_with(kPrefix)) return false;
  const std::string_view random = name.substr(kPrefix.size());
  return std::all_of(random.begin(), random.end(), IsAsciiLetterOrDigit);
}

}  // namespace coffrelis
