// The trial load of a library in a child process, before the program loads
// it itself (Loading_win32.cpp).
#pragma once

#include <windows.h>

#include <string>

namespace coffrelis::platform {

// In the child a trial load started, loads, exercises and unloads the
// library the parent named, then ends the process; in any other run,
// returns at once. Called first thing at start, after the error mode is set.
void RunTrialLoadIfAsked();

// Loads the library (library: the path or bare name the system is given,
// found with the search flags) in a child process, calls probe there (a
// function of no argument returning int32_t) and, when it answers as an
// engine that takes UTF-8 requests, asks it for one small archive in a
// private folder; then unloads it and ends the child. Empty when all of it
// went well; otherwise why the library is not to be loaded, on one line
// naming path: the loader's reason, the exception that ended the child, the
// time limit reached, or what the trial could not be given (a folder, a
// process).
std::string TrialLoad(const std::string& path, const std::wstring& library, DWORD search,
                      const char* probe);

}  // namespace coffrelis::platform
