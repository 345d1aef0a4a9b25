// Deleting an archived source, only when it is still the file archived.
#include <windows.h>

#include <cstring>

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

// Which file a handle is open on: its volume's serial number (its low 32
// bits, as both queries below give them) and its file index.
struct FileIdentity {
  uint32_t volume = 0;  // 0: the system did not tell
  FILE_ID_128 index{};
};

// The identity of the file open as file, asked first in the form that needs
// no access right at all, then in the form older systems know. A handle a
// launcher opened for writing alone may not read attributes: the same file
// is then opened again through it (not by name), for its attributes only.
std::optional<FileIdentity> IdentityOfHandle(HANDLE file) {
  FileIdentity identity;
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
    identity.volume = static_cast<uint32_t>(id.VolumeSerialNumber);
    identity.index = id.FileId;
    return identity;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(file, &info) != 0;
  if (!known) {
    const HANDLE again = ReOpenFile(file, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (again == INVALID_HANDLE_VALUE) return std::nullopt;
    const HandleCloser closer{again};
    known = GetFileInformationByHandle(again, &info) != 0;
  }
  if (!known) return std::nullopt;
  identity.volume = info.dwVolumeSerialNumber;
  const uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  std::memcpy(identity.index.Identifier, &index, sizeof index);
  return identity;
}

// True when the file open as source is the one the program's own standard
// output or standard error writes to: a scheduler's log in the folder,
// which would lose every later line. A launcher may have opened it sharing
// its deletion, and Windows would then let it go. Where the system does not
// tell the output's volume (Wine, for a file a Linux program opened), the
// index alone decides: at worst a file is kept, never the log lost.
bool IsOwnOutput(HANDLE source) {
  const std::optional<FileIdentity> file = IdentityOfHandle(source);
  if (!file) return false;
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE output = GetStdHandle(which);
    if (output == nullptr || output == INVALID_HANDLE_VALUE ||
        GetFileType(output) != FILE_TYPE_DISK)
      continue;
    const std::optional<FileIdentity> written = IdentityOfHandle(output);
    if (written &&
        std::memcmp(written->index.Identifier, file->index.Identifier, sizeof file->index) == 0 &&
        (written->volume == file->volume || written->volume == 0)) {
      return true;
    }
  }
  return false;
}

constexpr char kOwnOutput[] = "la sortie du traitement en cours";

// True when the name leads to the run's own output: a file held without its
// deletion shared, by this very run. Looked at only to say why it stays;
// nothing is done to it.
bool NamesOwnOutput(const std::wstring& exact) {
  const HANDLE looked = CreateFileW(exact.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (looked == INVALID_HANDLE_VALUE) return false;
  const HandleCloser closer{looked};
  return IsOwnOutput(looked);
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
    if (NamesOwnOutput(exact)) return refuse(kOwnOutput);
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
      return refuse("ouvert par un autre programme");
    return refuse(error == ERROR_ACCESS_DENIED ? "acc" E_GRAVE "s refus" E_ACUTE
                                               : "le syst" E_GRAVE "me refuse");
  }
  const HandleCloser closer{file};  // the deletion, once marked, happens here
  if (IsOwnOutput(file)) return refuse(kOwnOutput);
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
