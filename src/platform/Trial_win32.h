// The trial load of a library in a child process, before the program loads
// it itself (Loading_win32.cpp).
#pragma once

#include <windows.h>

#include <string>

#include "platform/Platform.h"

namespace coffrelis::platform {

// In the child a trial load started, loads, exercises and unloads the
// library the parent named, then ends the process; in any other run,
// returns at once. Called first thing at start, after the error mode is set.
void RunTrialLoadIfAsked();

// Loads the library (library: the path or bare name the system is given,
// found with the search flags) in a child process, runs exercise there (a
// function of the program's own) with a private folder made for the trial,
// unloads the library and ends the child. Empty when all of it went well;
// otherwise why the library is not to be loaded, on one line naming path:
// the loader's reason, the exception that ended the child, the time limit
// reached, or what the trial could not be given (a folder, a process).
std::string TrialLoad(const std::string& path, const std::wstring& library, DWORD search,
                      LibraryExercise exercise);

}  // namespace coffrelis::platform
