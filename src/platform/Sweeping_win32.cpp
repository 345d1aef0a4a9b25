// Removing what killed runs of the engine left in a folder.
#include <windows.h>

#include "platform/Files_win32.h"
#include "rules/PendingName.h"

namespace coffrelis::platform {

namespace {

// Removes the file at path if everything proves it a pending archive that a
// killed run left: no one has it open (the open takes it whole, sharing
// nothing, as its writer holds it), it is a plain file with one name, and
// it starts with what every pending archive starts with, or is empty. A
// read-only file is refused the deletion by the system, and stays; the other
// attributes (hidden, system, archive) do not keep a file that is proven ours.
void RemoveIfAbandoned(const std::string& path) {
  const HANDLE file = CreateFileW(SystemPath(path).c_str(), GENERIC_READ | DELETE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info;
  const std::string_view expected = PendingArchiveStart();
  std::string content(expected.size(), '\0');
  DWORD got = 0;
  if (GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      info.nNumberOfLinks == 1 &&
      // Empty, it holds nothing to lose: a run killed before its first bytes left it.
      ((info.nFileSizeHigh == 0 && info.nFileSizeLow == 0) ||
       (ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr) &&
        got == content.size() && content == expected))) {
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
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(SystemPath(folder + ".coffrelis-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = FromWindowsWide(found.cFileName);
    if (IsPendingName(name)) names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (const std::string& name : names) RemoveIfAbandoned(folder + name);
}

}  // namespace coffrelis::platform
