// The platform layer on Windows: the ANSI functions of the Win32 API, so that
// every text is a byte string in the ANSI code page (Windows-1252).
#include <windows.h>

#include <algorithm>

#include "platform/Platform.h"
#include "rules/IniReader.h"
#include "rules/PendingName.h"

namespace coffrelis::platform {

namespace {

// The system's explanation of an error code, on one line (the width mask
// drops the line breaks).
std::string SystemReason(DWORD error) {
  char text[512];
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '.')) --length;
  return length > 0 ? std::string(text, length) : "erreur " + std::to_string(error);
}

}  // namespace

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

bool IsExistingFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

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

std::vector<std::string> FindEntries(const std::string& folder, const std::string& name_pattern) {
  // The search's attribute mask: read-only, hidden, system, volume label,
  // folder and archive entries; an entry with an attribute outside it is left out.
  constexpr DWORD kAnyEntry = 63;
  constexpr DWORD kMaskedAttributes =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((folder + name_pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & kMaskedAttributes & ~kAnyEntry) == 0)
      names.emplace_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

namespace {

// The stamp of the file at path. Opened for its attributes only, sharing
// everything: the file stays free for others to read, write or delete, and
// its change time comes with the basic information.
std::optional<FileStamp> StampOf(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  const bool ok = GetFileInformationByHandle(file, &info) &&
                  GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.modified_ns = basic.LastWriteTime.QuadPart;  // in 100 ns: only compared
  stamp.changed_ns = basic.ChangeTime.QuadPart;
  return stamp;
}

}  // namespace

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

bool RemoveFile(const std::string& path, std::unique_ptr<StampedFile> archived) {
  // Whatever now holds the name must be what was archived.
  const std::optional<FileStamp> now = archived ? StampOf(path) : std::nullopt;
  if (!now || !(*now == archived->Stamp())) return false;
  return DeleteFileA(path.c_str()) != 0;
}

namespace {

// Removes the file at path if everything proves it a pending archive that a
// killed run left: no one has it open (the open takes it whole, sharing
// nothing, as its writer holds it), it is a plain file with one name, and
// it starts with what every pending archive starts with. A read-only or
// system file is refused the deletion, and stays.
void RemoveIfAbandoned(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info;
  const std::string_view expected = PendingArchiveStart();
  std::string content(expected.size(), '\0');
  DWORD got = 0;
  if (GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      info.nNumberOfLinks == 1 &&
      ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr) &&
      got == content.size() && content == expected) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
  }
  CloseHandle(file);  // deletes the file, when marked
}

}  // namespace

void RemoveAbandonedPendingArchives(const std::string& folder) {
  // Every pending archive has a name (Windows has no unnamed files) and is
  // deleted by the system when its writer ends, killed or not; only a kill
  // between the moment it is kept and its renaming leaves it. The names are
  // listed first, then looked at.
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((folder + ".coffrelis-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (IsPendingName(found.cFileName)) names.emplace_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  for (const std::string& name : names) RemoveIfAbandoned(folder + name);
}

int CompareTextIgnoreCase(const std::string& a, const std::string& b) {
  // CompareStringA gives 1, 2 or 3 for less, equal, greater.
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) -
         CSTR_EQUAL;
}

void WriteStdout(std::string_view bytes) {
  // The bytes as they are (Windows-1252), whatever the console's code page.
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(output, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

bool StderrIsTerminal() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return error != nullptr && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode) != 0;
}

void WriteStderr(std::string_view bytes) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(error, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& path, std::string& reason) {
  // A full path is loaded as it is; a bare name, and every library the
  // loaded one needs, is looked for in the program's folder, then System32:
  // never in the current folder, where a planted library would run. The
  // loader itself refuses a damaged file or one of another architecture.
  HMODULE module = LoadLibraryExA(
      path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    reason = path + " : " + SystemReason(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(module));
}

SharedLibrary::~SharedLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* SharedLibrary::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

const char kEngineLibraryFileName[] = "ZIPDLL.DLL";

std::vector<std::string> EngineLibraryCandidates(const std::string& executable_folder) {
  // The bare name is looked for in the program's folder and in System32 only.
  return {executable_folder + kEngineLibraryFileName, kEngineLibraryFileName};
}

}  // namespace coffrelis::platform
