// What the Windows side of the platform layer shares between its files.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/Platform.h"

namespace coffrelis::platform {

// The stamp of the file at path, or nothing when it cannot be had.
std::optional<FileStamp> StampOf(const std::string& path);

// The stamp of the file open as file (with FILE_READ_ATTRIBUTES access), or
// nothing when it cannot be had.
std::optional<FileStamp> StampOfHandle(HANDLE file);

}  // namespace coffrelis::platform
