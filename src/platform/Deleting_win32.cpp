// Deleting an archived source, only when it is still the file archived.
#include <windows.h>

#include "platform/FileStamps_win32.h"

namespace coffrelis::platform {

bool RemoveFile(const std::string& path, std::unique_ptr<StampedFile> archived,
                const std::vector<std::string>& kept) {
  // Whatever now holds the name must be what was archived.
  const std::optional<FileStamp> now = archived ? StampOf(path) : std::nullopt;
  if (!now || !(*now == archived->Stamp())) return false;
  for (const std::string& own : kept) {
    const std::optional<FileStamp> file = StampOf(own);
    if (file && file->device == now->device && file->inode == now->inode) return false;
  }
  return DeleteFileA(path.c_str()) != 0;
}

}  // namespace coffrelis::platform
