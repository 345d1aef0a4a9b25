// Deleting an archived source, only when it is still the file archived.
#include <windows.h>

#include "platform/FileStamps_win32.h"

namespace coffrelis::platform {

bool RemoveFile(const std::string& path, std::unique_ptr<StampedFile> archived) {
  // Whatever now holds the name must be what was archived.
  const std::optional<FileStamp> now = archived ? StampOf(path) : std::nullopt;
  if (!now || !(*now == archived->Stamp())) return false;
  return DeleteFileA(path.c_str()) != 0;
}

}  // namespace coffrelis::platform
