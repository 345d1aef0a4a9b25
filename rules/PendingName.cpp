#include "rules/PendingName.h"

#include <algorithm>

namespace coffrelis {

namespace {

constexpr std::string_view kPrefix = ".coffrelis-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool IsAsciiLetterOrDigit(char c) { return kAlphabet.find(c) != std::string_view::npos; }

}  // namespace

std::string PendingName(const std::array<uint8_t, kPendingRandomLength>& random) {
  std::string name(kPrefix);
  for (const uint8_t byte : random) name += kAlphabet[byte % kAlphabet.size()];
  name += kSuffix;
  return name;
}

bool IsPendingName(std::string_view name) {
  if (name.size() != kPrefix.size() + kPendingRandomLength + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view random = name.substr(kPrefix.size(), kPendingRandomLength);
  return std::all_of(random.begin(), random.end(), IsAsciiLetterOrDigit);
}

std::string_view PendingArchiveStart() { return std::string_view("PK\x03\x04", 4); }

std::string_view ClaimMarker() {
  static constexpr char kMarker[] =
      "\0COFFRELIS-CLAIM\0"
      "Coffrelis : nom reserve pour une archive en cours d'ecriture.\n";
  return std::string_view(kMarker, sizeof kMarker - 1);
}

}  // namespace coffrelis
