// The configuration file, read by Windows' profile-string reader, save for a
// file of UTF-8 text without its byte-order mark (what Notepad saves by
// default), which that reader takes for ANSI: that one is read by the rules
// of rules/IniReader.h, its names and values brought into the ANSI code page.
#include <windows.h>

#include <optional>

#include "platform/Platform.h"
#include "rules/IniReader.h"
#include "rules/Windows1252.h"

namespace coffrelis::platform {

namespace {

// The file's bytes, when it can be read; a job file is small, so a larger
// one is left to the system's reader.
std::optional<std::string> ReadJobFile(const std::string& path) {
  constexpr DWORD kLargest = 1 << 20;
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> content;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file, &size) && size.QuadPart <= kLargest) {
    std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) {
      bytes.resize(got);
      content = std::move(bytes);
    }
  }
  CloseHandle(file);
  return content;
}

// The sections of a UTF-8 file without its mark; nothing for any other file.
std::optional<std::vector<IniSection>> Utf8Sections(const std::string& ini_path) {
  const std::optional<std::string> bytes = ReadJobFile(ini_path);
  if (!bytes || !IsUtf8WithoutMark(*bytes)) return std::nullopt;
  return ParseIni(*bytes);
}

}  // namespace

bool ProfileSectionHasKeys(const std::string& ini_path, const std::string& section) {
  if (const auto sections = Utf8Sections(ini_path)) {
    return FindSection(*sections, Windows1252ToUtf8(section)) != nullptr;
  }
  // Without a key name the reader gives the section's key names: none, no section.
  char names[kIniValueLimit + 1];
  return GetPrivateProfileStringA(section.c_str(), nullptr, "", names, sizeof names,
                                  ini_path.c_str()) > 0;
}

std::string ProfileString(const std::string& ini_path, const std::string& section,
                          const std::string& key) {
  if (const auto sections = Utf8Sections(ini_path)) {
    const IniSection* found = FindSection(*sections, Windows1252ToUtf8(section));
    if (found == nullptr) return std::string();
    return Utf8ToWindows1252(FindValue(*found, Windows1252ToUtf8(key)).value_or(""));
  }
  char value[kIniValueLimit + 1];
  const DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", value,
                                                sizeof value, ini_path.c_str());
  return std::string(value, length);
}

}  // namespace coffrelis::platform
