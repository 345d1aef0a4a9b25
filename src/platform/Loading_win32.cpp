// Loading the engine library, after a trial load of it in a child process.
#include <windows.h>

#include <optional>

#include "platform/Files_win32.h"
#include "platform/Trial_win32.h"
#include "platform/Trust_win32.h"

namespace coffrelis::platform {

namespace {

// The library last loaded well in a child, as it was then: it is not tried
// again while its stamp (volume, index, size and times) stays the same.
struct TriedLibrary {
  std::string path;
  FileStamp stamp;
};
std::optional<TriedLibrary> tried_library;  // for the one thread that loads libraries

bool IsBareName(const std::string& path) { return path.find_first_of("\\/:") == std::string::npos; }

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& path, std::string& reason,
                                                   LibraryExercise exercise,
                                                   std::vector<std::string>& refusals) {
  if (!refusals.empty()) return nullptr;
  // With an administrator's rights, the very file checked is loaded, held
  // so that it cannot be changed or replaced meanwhile.
  TrustedHold trusted;
  const Holding holding = HoldForElevatedRun(path, trusted, reason);
  if (holding == Holding::kMissing || holding == Holding::kRefused) return nullptr;
  const std::string& file = holding == Holding::kTrusted ? trusted.path : path;
  // A full path is loaded as it is, and every library it needs is looked
  // for in the program's folder, then System32. A bare name is looked for
  // in System32 alone: the program's folder's file is the path tried before
  // it. Never the current folder, where a planted library would run. The
  // loader itself refuses a damaged file or one of another architecture.
  const bool bare_name = IsBareName(file);
  const std::wstring library = SystemPath(file);
  const DWORD search = bare_name
                           ? LOAD_LIBRARY_SEARCH_SYSTEM32
                           : LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  // The file is held from its trial to its load, shared for reading alone:
  // no one may write it, rename it or delete it meanwhile, so the file
  // loaded is the file tried.
  OwnedHandle held;
  if (holding == Holding::kTrusted) {
    held = std::move(trusted.file);
  } else if (!bare_name) {
    held.reset(CreateFileW(library.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (held.get() == INVALID_HANDLE_VALUE) {
      held.release();
      reason = path + " : " + SystemReason(GetLastError());
      return nullptr;
    }
  }
  const std::optional<FileStamp> stamp = held ? StampOfHandle(held.get()) : std::nullopt;
  const bool tried =
      stamp && tried_library && tried_library->path == file && tried_library->stamp == *stamp;
  if (!tried) {
    reason = TrialLoad(path, library, search, exercise);
    if (!reason.empty()) return nullptr;
    if (stamp) tried_library = TriedLibrary{file, *stamp};
  }
  HMODULE module = LoadLibraryExW(library.c_str(), nullptr, search);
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
  // The bare name is looked for in System32 only.
  return {executable_folder + kEngineLibraryFileName, kEngineLibraryFileName};
}

}  // namespace coffrelis::platform
