/*
 * Decides from owner, mode bits and path text what a root run accepts, and words the refusal.
 * DistrustReason gives an empty view for acceptance, otherwise a literal starting with " : " that
 * RootRefusal joins straight after the subject. PathComponents splits a path into the names to be
 * checked one by one.
 */
#include "rules/RootTrust.h"

#include <algorithm>

#include "rules/ConsoleCharset.h"

namespace coffrelis {

namespace {

constexpr uint32_t kRootOwner = 0;
constexpr uint32_t kWritableByGroupOrOthers = 0022;
constexpr uint32_t kSticky = 01000;

}  // namespace

const char kLocationUnknown[] = " : emplacement introuvable";

std::string_view DistrustReason(uint32_t owner, uint32_t mode, TrustedKind kind) {
  if (kind == TrustedKind::kFile) {
    if (owner != kRootOwner) return " : n'appartient pas " A_GRAVE " root";
    if ((mode & kWritableByGroupOrOthers) != 0) return " : modifiable par d'autres que root";
    return {};
  }
  if (owner != kRootOwner) return " : dossier qui n'appartient pas " A_GRAVE " root";
  // Mode 01777 passes through its sticky bit, while 0777 is refused; for a file the bit makes no
  // difference.
  if ((mode & kWritableByGroupOrOthers) != 0 && (mode & kSticky) == 0) {
    return " : dossier modifiable par d'autres que root";
  }
  return {};
}

std::string RootRefusal(std::string_view subject, std::string_view why) {
  std::string line(subject);
  line += why;
  line += ", refus" E_ACUTE " pour un programme lanc" E_ACUTE " par root";
  return line;
}

std::optional<std::vector<std::string>> PathComponents(std::string_view path) {
  constexpr std::string_view kDeletedMark = " (deleted)";
  if (path.empty() || path.front() != '/') return std::nullopt;
  // A path whose real name ends in this mark is refused as well.
  if (path.size() >= kDeletedMark.size() &&
      path.substr(path.size() - kDeletedMark.size()) == kDeletedMark) {
    return std::nullopt;
  }
  std::vector<std::string> components;
  size_t start = 1;
  // The bound includes path.size(), so that a trailing slash yields an empty last part: "/a/" is
  // refused, while "/" alone gives an empty list.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      if (end == path.size() && part.empty() && path.size() == 1) break;  // "/" itself
      return std::nullopt;
    }
    components.emplace_back(part);
    start = end + 1;
  }
  return components;
}

}  // namespace coffrelis
