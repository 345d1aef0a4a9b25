// Standard output and standard error, in the Windows-1252 bytes the run's
// report is made of, whatever the console's code page.
#include <windows.h>

#include "platform/Platform.h"
#include "rules/Windows1252.h"

namespace coffrelis::platform {

namespace {

// 0 once every byte is written; otherwise the error that stopped the write
// (the rest is not tried).
DWORD WriteBytes(HANDLE handle, const char* bytes, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes, size, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_HANDLE_DISK_FULL;
    bytes += written;
    size -= written;
  }
  return 0;
}

// The program's text (UTF-8) as Windows-1252 bytes, one for each character:
// a character the code page cannot spell is a '?'. Converted through a
// buffer on the stack: the report that memory ran out must need none.
// Output that is not there at all (closed from the start) fails nothing.
DWORD WriteAll(DWORD which, std::string_view text) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
  char buffer[1024];
  for (size_t from = 0; from < text.size();) {
    const size_t used = Utf8ToWindows1252(text, from, buffer, sizeof buffer);
    if (const DWORD error = WriteBytes(handle, buffer, static_cast<DWORD>(used)); error != 0) {
      return error;
    }
  }
  return 0;
}

// Output its reader has left (a pipe into `more` that ended) is lost by the
// caller's own choice, and not said.
bool LostByChoice(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA; }

LONG loss_said = 0;

// Said once a run, on standard error, without allocating: the report may be
// lost because memory ran out. The system's text is in the ANSI code page,
// written as it is.
void SayReportLost(DWORD error) {
  if (InterlockedExchange(&loss_said, 1) != 0) return;
  char reason[512];
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, reason, sizeof reason, nullptr);
  while (length > 0 && (reason[length - 1] == ' ' || reason[length - 1] == '.')) --length;
  WriteAll(STD_ERROR_HANDLE, "Sortie standard : écriture impossible, compte rendu incomplet (");
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) WriteBytes(handle, reason, length);
  WriteAll(STD_ERROR_HANDLE, ")\r\n");
}

}  // namespace

void WriteStdout(std::string_view bytes) {
  const DWORD error = WriteAll(STD_OUTPUT_HANDLE, bytes);
  if (error != 0 && !LostByChoice(error)) SayReportLost(error);
}

bool StderrIsTerminal() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return error != nullptr && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode) != 0;
}

void WriteStderr(std::string_view bytes) { WriteAll(STD_ERROR_HANDLE, bytes); }

}  // namespace coffrelis::platform
