// What a run may trust: on Windows, whatever the system lets it open.
#include "platform/Platform.h"

namespace coffrelis::platform {

std::unique_ptr<HeldFile> HeldFile::Open(const std::string& path) {
  // Only the name is kept: each use opens it again, as the system allows.
  return std::unique_ptr<HeldFile>(new HeldFile(path, -1));
}

HeldFile::~HeldFile() = default;

std::vector<std::string> WhyRootMustNotTrust(const HeldFile& /*file*/) { return {}; }

std::vector<std::string> WhyRootMustNotTrustProgramFolder() { return {}; }

}  // namespace coffrelis::platform
