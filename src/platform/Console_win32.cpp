// Standard output and standard error, in the Windows-1252 bytes the run's
// report is made of, whatever the console's code page.
#include <windows.h>

#include "platform/Platform.h"
#include "rules/Windows1252.h"

namespace coffrelis::platform {

namespace {

// False when the bytes could not all be written: the rest is not tried.
bool WriteBytes(HANDLE handle, const char* bytes, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes, size, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// The program's text (UTF-8) as Windows-1252 bytes, one for each character:
// a character the code page cannot spell is a '?'. Converted through a
// buffer on the stack: the report that memory ran out must need none.
void WriteAll(DWORD which, std::string_view text) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  char buffer[1024];
  for (size_t from = 0; from < text.size();) {
    const size_t used = Utf8ToWindows1252(text, from, buffer, sizeof buffer);
    if (!WriteBytes(handle, buffer, static_cast<DWORD>(used))) return;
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
