// The process itself: its set-up at start, its arguments and its own path.
#include <windows.h>

#include <clocale>

#include "platform/Platform.h"
#include "platform/Trial_win32.h"
#include "rules/WideText.h"

// The C run time's (msvcrt.dll) own split of the wide command line, the one
// a wide main function gets.
extern "C" {
struct CrtStartupInfo {
  int new_mode;
};
__declspec(dllimport) int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env,
                                                 int expand_wildcards, CrtStartupInfo* info);
}

namespace coffrelis::platform {

void Initialize() {
  // No dialog box for a missing drive, a library that fails to load or a
  // crash: the program runs unattended, where no one would close it, and
  // reports such failures itself. The trial load's child too, which then
  // does its work alone and ends (Trial_win32.cpp).
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  RunTrialLoadIfAsked();
  // Letter case folded under the user's locale, as Windows' profile reader
  // folds a section's name, for every character (rules/TextRules.h).
  std::setlocale(LC_CTYPE, "");
}

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
  // The wide command line, split as the C run time splits it for main: the
  // narrow arguments hold only what the ANSI code page can spell.
  int count = 0;
  wchar_t** arguments = nullptr;
  wchar_t** environment = nullptr;
  CrtStartupInfo info{0};
  std::vector<std::string> texts;
  if (__wgetmainargs(&count, &arguments, &environment, 0, &info) < 0 || arguments == nullptr) {
    return texts;
  }
  for (int i = 1; i < count; ++i) texts.push_back(FromWindowsWide(arguments[i]));
  return texts;
}

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) return FromWindowsWide(path.data(), length);
    path.resize(path.size() * 2);
  }
}

}  // namespace coffrelis::platform
