// Standard output, in the Windows-1252 bytes the run's report is made of,
// whatever the console's code page; standard error, where names must be
// exact, in the console's own wide text, or UTF-8 in a file or a pipe.
#include <windows.h>

#include <algorithm>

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

// The program's text (UTF-8) on standard error: on a console as the
// console's wide text, every character exact; elsewhere as UTF-8 bytes.
// Converted through a buffer on the stack, cut between two characters.
DWORD WriteErrorText(std::string_view text) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode))
    return WriteBytes(handle, text.data(), static_cast<DWORD>(text.size()));
  wchar_t wide[512];
  for (size_t from = 0; from < text.size();) {
    size_t take = std::min<size_t>(text.size() - from, 500);
    // Not inside a sequence: back to its first byte, unless the piece is one.
    while (take > 1 && from + take < text.size() &&
           (static_cast<unsigned char>(text[from + take]) & 0xC0) == 0x80) {
      --take;
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data() + from, static_cast<int>(take),
                                           wide, sizeof wide / sizeof wide[0]);
    DWORD written = 0;
    if (length > 0 && !WriteConsoleW(handle, wide, static_cast<DWORD>(length), &written, nullptr))
      return GetLastError();
    from += take;
  }
  return 0;
}

// Output its reader has left (a pipe into `more` that ended) is lost by the
// caller's own choice, and not said.
bool LostByChoice(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA; }

LONG loss_said = 0;

// Said once a run, on standard error, without allocating: the report may be
// lost because memory ran out.
void SayReportLost(DWORD error) {
  if (InterlockedExchange(&loss_said, 1) != 0) return;
  wchar_t wide[256];
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, wide, sizeof wide / sizeof wide[0], nullptr);
  while (length > 0 && (wide[length - 1] == L' ' || wide[length - 1] == L'.')) --length;
  char reason[1024];
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), reason,
                                       sizeof reason, nullptr, nullptr);
  WriteErrorText("Sortie standard : écriture impossible, compte rendu incomplet (");
  WriteErrorText(std::string_view(reason, size > 0 ? static_cast<size_t>(size) : 0));
  WriteErrorText(")\r\n");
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

void WriteStderr(std::string_view bytes) { WriteErrorText(bytes); }

}  // namespace coffrelis::platform
