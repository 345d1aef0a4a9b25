// What the POSIX side of the platform layer shares between its files: owners
// of descriptors and folder streams, and a file's stamp from its status.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

FileStamp StampFrom(const struct stat& info);

}  // namespace coffrelis::platform
