/*
 * Makes and recognises the names used while a source is set aside, sharing its letters and their
 * test with the pending names.
 */
#include "rules/SetAsideName.h"

#include "rules/PendingName.h"

namespace coffrelis {

namespace {

constexpr std::string_view kPrefix = ".coffrelis-aside-";

}  // namespace

std::string SetAsideFolderName(const std::array<uint8_t, kSetAsideRandomLength>& random) {
  return std::string(kPrefix) + RandomLettersOrDigits(random);
}

bool IsSetAsideFolderName(std::string_view name) {
  // The length must be 17 + 16 = 33, so a pending name, 31 long, never passes.
  if (name.size() != kPrefix.size() + kSetAsideRandomLength || !name.starts_with(kPrefix)) {
    return false;
  }
  return IsLettersOrDigits(name.substr(kPrefix.size()));
}

std::string KeptAsideName(std::string_view name, unsigned n) {
  std::string kept(name);
  kept += ".coffrelis-";
  kept += std::to_string(n);
  return kept;
}

}  // namespace coffrelis
