// Deleting an archived source, only when it is still the file archived.
#include <windows.h>

#include "platform/Files_win32.h"
#include "rules/ConsoleCharset.h"

namespace coffrelis::platform {

namespace {

bool SameFile(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Marks the file open as file to be deleted when it is closed; false when
// the system refuses, as it refuses a read-only file or a running program.
bool MarkForDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

}  // namespace

bool RemoveFile(const std::string& path, std::unique_ptr<StampedFile> archived,
                const std::vector<std::string>& kept, std::string* why) {
  const auto refuse = [why](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  // The very name archived: a name Windows would cut (a last blank or dot)
  // would otherwise lead to another file.
  const std::wstring exact = ExactSystemPath(path);
  if (!archived || exact.empty()) return false;
  // The name is looked up once: the file checked is the file deleted, so a
  // file renamed over the source meanwhile is never deleted in its place.
  // The access and sharing are DeleteFile's own, so that it is refused what
  // DeleteFile is refused: a file another program has open without sharing
  // its deletion. A link is deleted as an entry of its own, as DeleteFile does.
  const HANDLE file = CreateFileW(exact.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
      return refuse("ouvert par un autre programme");
    return refuse(error == ERROR_ACCESS_DENIED ? "acc" E_GRAVE "s refus" E_ACUTE
                                               : "le syst" E_GRAVE "me refuse");
  }
  const HandleCloser closer{file};  // the deletion, once marked, happens here
  const std::optional<FileStamp> held = StampOfHandle(file);
  if (!held) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool is_link = GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
                       (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A link was archived through: its target's stamp tells. Deleting the
  // link leaves that file's bytes where they are.
  const std::optional<FileStamp> content = is_link ? StampOf(path) : held;
  if (!content || !(*content == archived->Stamp()))
    return refuse("modifi" E_ACUTE " ou remplac" E_ACUTE " depuis son archivage");
  for (const std::string& own : kept) {
    const std::optional<FileStamp> other = StampOf(own);
    if (other && SameFile(*other, *held))
      return refuse("un fichier de l'outil (son moteur ou sa configuration)");
  }
  if (!MarkForDeletion(file))
    return refuse("refus" E_ACUTE " (lecture seule, ou programme en cours)");
  return true;
}

}  // namespace coffrelis::platform
