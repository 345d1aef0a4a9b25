// What the Windows side of the platform layer shares between its files: the
// program's paths (UTF-8) as the wide paths Windows' file functions take
// (SystemPath, ExactSystemPath: rules/WideText.h), handles and file stamps.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/Platform.h"
#include "rules/WideText.h"

namespace coffrelis::platform {

// Closes a handle when it goes out of scope.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { CloseHandle(handle); }
};

// The system's explanation of an error code, on one line.
std::string SystemReason(DWORD error);

// The stamp of the file at path, or nothing when it cannot be had.
std::optional<FileStamp> StampOf(const std::string& path);

// The stamp of the file open as file (with FILE_READ_ATTRIBUTES access), or
// nothing when it cannot be had.
std::optional<FileStamp> StampOfHandle(HANDLE file);

}  // namespace coffrelis::platform
