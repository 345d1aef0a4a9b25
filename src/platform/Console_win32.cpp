// Standard output and standard error, their bytes as they are.
#include <windows.h>

#include <algorithm>

#include "platform/Platform.h"

namespace coffrelis::platform {

namespace {

// The bytes as they are (Windows-1252), whatever the console's code page.
void WriteAll(DWORD which, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace

void WriteStdout(std::string_view bytes) { WriteAll(STD_OUTPUT_HANDLE, bytes); }

bool StderrIsTerminal() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return error != nullptr && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode) != 0;
}

void WriteStderr(std::string_view bytes) { WriteAll(STD_ERROR_HANDLE, bytes); }

}  // namespace coffrelis::platform
