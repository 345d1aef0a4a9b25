// Path rules: plain functions on path text, no file system access.
#pragma once

#include <string>
#include <string_view>

namespace coffrelis {

// How a platform writes paths: its folder delimiter, and whether a colon (a
// drive letter's) also ends a folder part.
struct PathStyle {
  char delimiter;
  bool colon_ends_folder;
};

inline constexpr PathStyle kWindowsPaths{'\\', true};
inline constexpr PathStyle kPosixPaths{'/', false};
#ifdef _WIN32
inline constexpr PathStyle kNativePaths = kWindowsPaths;
#else
inline constexpr PathStyle kNativePaths = kPosixPaths;
#endif

// Path with its extension (from its last dot, when that dot lies in the last
// part) replaced by new_extension, or with new_extension appended.
std::string ReplaceExtension(std::string_view path, std::string_view new_extension,
                             PathStyle style = kNativePaths);

// Path up to and including its last delimiter (or colon); empty when none.
std::string FolderOf(std::string_view path, PathStyle style = kNativePaths);

// Path with a delimiter appended unless it already ends in one.
std::string WithTrailingDelimiter(std::string_view path, PathStyle style = kNativePaths);

// The last part of path, after its folder.
std::string NameOf(std::string_view path, PathStyle style = kNativePaths);

// Windows' normal form of a path is read only below MAX_PATH (260 units
// with the terminating zero), and a folder's leaves room for an 8.3 name:
// from this length on, a path is given in its verbatim form.
inline constexpr size_t kWindowsNormalPathLimit = 248;

// The path to give Windows' file functions for a path of any length: a full
// path of kWindowsNormalPathLimit UTF-16 units or more in its verbatim form,
// which keeps every character and is read to any length, "\\?\" before a
// drive's path ("\\?\C:\d\a.txt") or "\\?\UNC\" in place of a share's
// leading "\\". Any other path, and one that has no verbatim form (a path
// that is not full, or whose "." or ".." parts or "/" only the normal form
// reads), is given as it is.
std::string LongWindowsPath(std::string_view path);

// The path to give Windows' file functions for exactly that Windows path.
// They drop the blanks and dots that end a path ("a.txt " would open
// "a.txt"): such a path is given in its verbatim form, as a long one is
// (LongWindowsPath). Empty when a path ending so has no verbatim form.
std::string ExactWindowsPath(std::string_view path);

}  // namespace coffrelis
