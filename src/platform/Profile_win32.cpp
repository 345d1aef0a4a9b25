// The configuration file, read by the rules of rules/IniReader.h, which are
// those of Windows' profile-string reader: its own reader takes the ANSI
// code page's text only, and files of paths below MAX_PATH. A value is cut
// where the wide reader's buffer of 2048 characters cuts it.
#include <windows.h>

#include <optional>

#include "platform/Files_win32.h"
#include "platform/Trust_win32.h"
#include "rules/IniReader.h"

namespace coffrelis::platform {

namespace {

// The file's bytes, when it is a file that can be read.
// With an administrator's rights, the file read is the one checked, held
// so that no one changes it meanwhile; a refusal is said when the engine is
// loaded, as for a library that cannot be trusted, the job read as it is.
std::optional<std::string> ReadJobFile(const std::string& path) {
  TrustedHold held;
  std::string refusal;
  const bool checked =
      HoldForElevatedRun(path, held, refusal) != Holding::kNotElevated && held.file != nullptr;
  const HANDLE file = checked ? held.file.release()
                              : CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  const HandleCloser closer{file};
  if (GetFileType(file) != FILE_TYPE_DISK) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, got);
  }
}

std::vector<IniSection> JobFileSections(const std::string& ini_path) {
  return ParseIni(ReadJobFile(ini_path).value_or(""), IniValueUnits::kUtf16Units);
}

}  // namespace

bool ProfileSectionHasKeys(const HeldFile& ini, const std::string& section) {
  return FindSection(JobFileSections(ini.Path()), section) != nullptr;
}

std::string ProfileString(const HeldFile& ini, const std::string& section, const std::string& key) {
  const std::vector<IniSection> sections = JobFileSections(ini.Path());
  const IniSection* found = FindSection(sections, section);
  return found == nullptr ? std::string() : FindValue(*found, key).value_or("");
}

}  // namespace coffrelis::platform
