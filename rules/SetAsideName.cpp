#include "rules/SetAsideName.h"

#include <algorithm>

namespace coffrelis {

namespace {

constexpr std::string_view kPrefix = ".coffrelis-aside-";
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool IsAsciiLetterOrDigit(char c) { return kAlphabet.find(c) != std::string_view::npos; }

}  // namespace

std::string SetAsideFolderName(const std::array<uint8_t, kSetAsideRandomLength>& random) {
  std::string name(kPrefix);
  for (const uint8_t byte : random) name += kAlphabet[byte % kAlphabet.size()];
  return name;
}

bool IsSetAsideFolderName(std::string_view name) {
  if (name.size() != kPrefix.size() + kSetAsideRandomLength || !name.starts_with(kPrefix)) {
    return false;
  }
  const std::string_view random = name.substr(kPrefix.size());
  return std::all_of(random.begin(), random.end(), IsAsciiLetterOrDigit);
}

std::string KeptAsideName(std::string_view name, unsigned n) {
  std::string kept(name);
  kept += ".coffrelis-";
  kept += std::to_string(n);
  return kept;
}

}  // namespace coffrelis
