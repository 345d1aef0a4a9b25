/*
 * Splits and joins path text, and chooses the form in which a path goes to Windows' file
 * functions. The splitting functions scan back from the end to the last folder delimiter of the
 * given style. LongWindowsPath and ExactWindowsPath share VerbatimWindowsPath, whose empty result
 * means there is no verbatim form: the first then falls back to the path as given, the second
 * passes the empty result on.
 */
#include "rules/PathRules.h"

#include <algorithm>

#include "rules/WideText.h"

namespace coffrelis {

namespace {

bool EndsFolderPart(char c, PathStyle style) {
  return c == style.delimiter || (style.colon_ends_folder && c == ':');
}

// Index just past the folder part of path (0 when there is none).
size_t FolderLength(std::string_view path, PathStyle style) {
  for (size_t i = path.size(); i > 0; --i) {
    if (EndsFolderPart(path[i - 1], style)) return i;
  }
  return 0;
}

}  // namespace

std::string ReplaceExtension(std::string_view path, std::string_view new_extension,
                             PathStyle style) {
  std::string result(path);
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '.') {
      // Drops the dot too, so new_extension must bring its own: "a.txt" with ".zip" gives "a.zip".
      result.resize(i - 1);
      break;
    }
    // A dot further left belongs to a folder: "C:\v1.2\data" keeps it and only gains the
    // extension.
    if (EndsFolderPart(c, style)) break;
  }
  result += new_extension;
  return result;
}

std::string FolderOf(std::string_view path, PathStyle style) {
  return std::string(path.substr(0, FolderLength(path, style)));
}

std::string WithTrailingDelimiter(std::string_view path, PathStyle style) {
  std::string result(path);
  // Only the delimiter counts here, not a colon: "C:" becomes "C:\", and an empty path becomes the
  // delimiter alone.
  if (result.empty() || result.back() != style.delimiter) result += style.delimiter;
  return result;
}

std::string NameOf(std::string_view path, PathStyle style) {
  return std::string(path.substr(FolderLength(path, style)));
}

namespace {

// The verbatim form of a full Windows path, which the file functions read
// as it is, to any length; empty when only the normal form reads the path.
std::string VerbatimWindowsPath(std::string_view path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (path.substr(0, kVerbatim.size()) == kVerbatim) return std::string(path);
  if (path.find('/') != std::string_view::npos) return {};
  // Each part between delimiters, after the drive or the share's "\\".
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('\\', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    // The verbatim form would take these parts as literal names instead of resolving them.
    if (part == "." || part == "..") return {};
    start = end + 1;
  }
  // The backslash after the colon is required: "C:a.txt" depends on the drive's current folder and
  // is not a full path.
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && path[2] == '\\';
  if (drive) return std::string(kVerbatim) + std::string(path);
  // Refusing "." and "?" in third place keeps device paths such as "\\.\name" from being taken for
  // shares.
  const bool share = path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\' &&
                     path[2] != '.' && path[2] != '?';
  if (share) return std::string(kVerbatim) + "UNC\\" + std::string(path.substr(2));
  return {};
}

}  // namespace

std::string LongWindowsPath(std::string_view path) {
  // Counted in UTF-16 units, as Windows does, not in the bytes of the UTF-8 text.
  if (Utf16Length(path) < kWindowsNormalPathLimit) return std::string(path);
  std::string verbatim = VerbatimWindowsPath(path);
  return verbatim.empty() ? std::string(path) : verbatim;
}

std::string ExactWindowsPath(std::string_view path) {
  if (path.empty() || (path.back() != ' ' && path.back() != '.')) return LongWindowsPath(path);
  return VerbatimWindowsPath(path);
}

}  // namespace coffrelis
