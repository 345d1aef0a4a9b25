// Files as the program sees them: existence, the folder listing, stamps.
#include "platform/Files_win32.h"

#include <windows.h>

namespace coffrelis::platform {

std::string SystemReason(DWORD error) {
  // The width mask drops the line breaks.
  wchar_t text[512];
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, text, sizeof text / sizeof text[0], nullptr);
  while (length > 0 && (text[length - 1] == L' ' || text[length - 1] == L'.')) --length;
  return length > 0 ? FromWindowsWide(text, length) : "erreur " + std::to_string(error);
}

bool IsExistingFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> FindEntries(const std::string& folder, const std::string& name_pattern) {
  // The search's attribute mask: read-only, hidden, system, volume label,
  // folder and archive entries; an entry with an attribute outside it is left out.
  constexpr DWORD kAnyEntry = 63;
  constexpr DWORD kMaskedAttributes =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
  // Wide names: every name the folder holds, whatever the ANSI code page
  // can spell. The system matches the pattern, 8.3 short names included.
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(SystemPath(folder + name_pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & kMaskedAttributes & ~kAnyEntry) == 0)
      names.push_back(FromWindowsWide(found.cFileName));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// The stamp of the file at path. Opened for its attributes only, sharing
// everything: the file stays free for others to read, write or delete, and
// its change time comes with the basic information.
std::optional<FileStamp> StampOf(const std::string& path) {
  const std::wstring exact = ExactSystemPath(path);
  if (exact.empty()) return std::nullopt;
  const HANDLE file = CreateFileW(exact.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileStamp> stamp = StampOfHandle(file);
  CloseHandle(file);
  return stamp;
}

std::optional<FileStamp> StampOfHandle(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(file, &info) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.modified_ns = basic.LastWriteTime.QuadPart;  // in 100 ns: only compared
  stamp.changed_ns = basic.ChangeTime.QuadPart;
  return stamp;
}

std::unique_ptr<StampedFile> StampedFile::Take(const std::string& path) {
  // Not held: Windows keeps a file's index for as long as the file exists
  // (NTFS, FAT alike), and a handle kept open would stay among the files
  // the process holds while the engine reads the file.
  const std::optional<FileStamp> stamp = StampOf(path);
  if (!stamp) return nullptr;
  return std::unique_ptr<StampedFile>(
      new StampedFile(*stamp, reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)));
}

StampedFile::~StampedFile() {}

}  // namespace coffrelis::platform
