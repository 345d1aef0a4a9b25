// What the POSIX side of the platform layer shares between its files: owners
// of descriptors, folder streams and locales, and what tells files apart.
#pragma once

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <type_traits>

#include "platform/Platform.h"

namespace coffrelis::platform {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct FreeLocale {
  void operator()(locale_t locale) const { freelocale(locale); }
};
using Locale = std::unique_ptr<std::remove_pointer_t<locale_t>, FreeLocale>;

FileStamp StampFrom(const struct stat& info);

// True when both are the same file (under whichever names).
inline bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts back under their names the sources that killed runs of the running
// user had moved out of the way to delete them (Deleting_posix.cpp); one
// whose name was taken meanwhile takes a name of its own beside it, said on
// standard error. Nothing else is touched.
void RestoreSetAsideSources(const std::string& folder);

}  // namespace coffrelis::platform
