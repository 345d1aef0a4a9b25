// Names of what a deletion leaves in a folder for the instant between its
// last check and its removal, and of what a source takes when its own name
// was taken meanwhile. One rule for the deletion that makes these names and
// the later run that puts back what a killed one left.
//
// The source is moved into a private folder of ours beside it, under its
// own name: ".coffrelis-aside-" and 16 random letters or digits. Nothing
// there is ever taken for a pending archive (rules/PendingName.h): the name
// is another, and a folder is no regular file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace coffrelis {

// How many random letters or digits the folder's name carries.
inline constexpr size_t kSetAsideRandomLength = 16;

// The private folder's name made from random bytes: each byte picks one
// letter or digit.
std::string SetAsideFolderName(const std::array<uint8_t, kSetAsideRandomLength>& random);

// True for exactly the names that SetAsideFolderName gives.
bool IsSetAsideFolderName(std::string_view name);

// The name a file set aside goes back under when its own was taken
// meanwhile, the n-th try from 1 on: "a.txt" gives "a.txt.coffrelis-1",
// visible beside the file that took the name, with nothing after it that a
// job's extension would take for the file's own.
std::string KeptAsideName(std::string_view name, unsigned n);

}  // namespace coffrelis
