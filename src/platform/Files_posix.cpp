// Files as the program sees them: existence, the folder listing, stamps.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwctype>
#include <memory>
#include <type_traits>

#include "platform/FileHandles_posix.h"
#include "rules/NameOrder.h"
#include "rules/Wildcard.h"

namespace coffrelis::platform {

bool IsExistingFile(const std::string& path) {
  // The entry itself, as Windows sees it: a link exists even when it leads
  // nowhere, and is a folder only when it leads to one.
  struct stat entry;
  if (lstat(path.c_str(), &entry) != 0) return false;
  if (!S_ISLNK(entry.st_mode)) return !S_ISDIR(entry.st_mode);
  struct stat target;
  return stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode);
}

namespace {

// Upper case by Unicode's simple mapping (C.UTF-8's), whatever the user's
// locale, as a volume's table does; ASCII alone where that locale is missing.
char16_t Upcase(char16_t unit) {
  static const Locale unicode(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}));
  if (unit >= 0xD800 && unit < 0xE000) return unit;
  if (unicode) return static_cast<char16_t>(towupper_l(unit, unicode.get()));
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

}  // namespace

std::vector<std::string> FindEntries(const std::string& folder, const std::string& name_pattern) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (WildcardMatch(name_pattern, name)) names.emplace_back(name);
  }
  // In the order NTFS lists a folder, not in the order of the folder's
  // history that readdir gives.
  SortInNtfsOrder(names, Upcase);
  return names;
}

FileStamp StampFrom(const struct stat& info) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.inode = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<uint64_t>(info.st_size);
  stamp.modified_ns = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.changed_ns = int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
  return stamp;
}

std::unique_ptr<StampedFile> StampedFile::Take(const std::string& path) {
  // O_PATH: held for its identity only, neither read nor kept from anyone.
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  struct stat info;
  if (fd < 0) return nullptr;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<StampedFile>(new StampedFile(StampFrom(info), fd));
}

StampedFile::~StampedFile() { close(static_cast<int>(handle_)); }

}  // namespace coffrelis::platform
