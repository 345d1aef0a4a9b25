// The process itself: its set-up at start and its own path.
#include <windows.h>

#include "platform/Platform.h"

namespace coffrelis::platform {

void Initialize() {
  // No dialog box for a missing drive or a library that fails to load: the
  // program runs unattended and reports such failures itself.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::string ExecutablePath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace coffrelis::platform
