// Loading the engine library.
#include <windows.h>

#include "platform/Files_win32.h"
#include "platform/Trust_win32.h"

namespace coffrelis::platform {

namespace {

// The system's explanation of an error code, on one line (the width mask
// drops the line breaks).
std::string SystemReason(DWORD error) {
  wchar_t text[512];
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, text, sizeof text / sizeof text[0], nullptr);
  while (length > 0 && (text[length - 1] == L' ' || text[length - 1] == L'.')) --length;
  return length > 0 ? FromWindowsWide(text, length) : "erreur " + std::to_string(error);
}

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& path, std::string& reason,
                                                   LibraryExercise /*exercise*/,
                                                   std::vector<std::string>& refusals) {
  if (!refusals.empty()) return nullptr;
  // A full path is loaded as it is; a bare name, and every library the
  // loaded one needs, is looked for in the program's folder, then System32:
  // never in the current folder, where a planted library would run. The
  // loader itself refuses a damaged file or one of another architecture.
  // With an administrator's rights, the very file checked is loaded, held
  // so that it cannot be changed or replaced meanwhile.
  TrustedHold held;
  const Holding holding = HoldForElevatedRun(path, held, reason);
  if (holding == Holding::kMissing || holding == Holding::kRefused) return nullptr;
  const std::string& file = holding == Holding::kTrusted ? held.path : path;
  HMODULE module =
      LoadLibraryExW(SystemPath(file).c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    reason = path + " : " + SystemReason(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(module));
}

SharedLibrary::~SharedLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* SharedLibrary::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

const char kEngineLibraryFileName[] = "ZIPDLL.DLL";

std::vector<std::string> EngineLibraryCandidates(const std::string& executable_folder) {
  // The bare name is looked for in the program's folder and in System32 only.
  return {executable_folder + kEngineLibraryFileName, kEngineLibraryFileName};
}

}  // namespace coffrelis::platform
