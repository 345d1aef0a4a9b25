// The trial load of a library in a child process, before the program loads
// it itself (Loading_posix.cpp).
#pragma once

#include <string>

#include "platform/Platform.h"

namespace coffrelis::platform {

// Loads the library at path in a child process, runs exercise there when
// given, unloads the library and ends the child. Empty when all of it went
// well; otherwise why the library is not to be loaded, on one line: the
// loader's reason, the signal that ended the child, the time limit reached,
// or what the trial could not be given (a process, a descriptor, a folder).
std::string TrialLoad(const std::string& path, LibraryExercise exercise);

}  // namespace coffrelis::platform
