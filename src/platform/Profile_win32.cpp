// The configuration file, read by Windows' profile-string reader.
#include <windows.h>

#include "platform/Platform.h"
#include "rules/IniReader.h"

namespace coffrelis::platform {

bool ProfileSectionHasKeys(const std::string& ini_path, const std::string& section) {
  // Without a key name the reader gives the section's key names: none, no section.
  char names[kIniValueLimit + 1];
  return GetPrivateProfileStringA(section.c_str(), nullptr, "", names, sizeof names,
                                  ini_path.c_str()) > 0;
}

std::string ProfileString(const std::string& ini_path, const std::string& section,
                          const std::string& key) {
  char value[kIniValueLimit + 1];
  const DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", value,
                                                sizeof value, ini_path.c_str());
  return std::string(value, length);
}

}  // namespace coffrelis::platform
