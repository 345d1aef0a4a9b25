// The names of the engine's pending archives, where the file system makes a
// file with no name impossible: the engine makes them, and the program
// removes those a killed run left behind. One rule for both, so that the
// program never takes anything else for one.
#pragma once

#include <string>
#include <string_view>

namespace coffrelis {

// The template for mkstemp and its kin: a hidden name (the engine does not
// take hidden files, so no scan archives it) ending in six X that the call
// replaces with letters and digits.
std::string PendingNameTemplate();

// True for exactly the names that PendingNameTemplate gives: ".coffrelis-"
// followed by six ASCII letters or digits, and nothing else.
bool IsPendingName(std::string_view name);

}  // namespace coffrelis
