// What a run may trust: on Windows, whatever the system lets it open.
#include "platform/Platform.h"

namespace coffrelis::platform {

std::string WhyRootMustNotTrust(const std::string& /*path*/) { return std::string(); }

}  // namespace coffrelis::platform
