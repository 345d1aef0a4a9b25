#include "rules/PathRules.h"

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
      result.resize(i - 1);
      break;
    }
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
  if (result.empty() || result.back() != style.delimiter) result += style.delimiter;
  return result;
}

std::string NameOf(std::string_view path, PathStyle style) {
  return std::string(path.substr(FolderLength(path, style)));
}

}  // namespace coffrelis
