// Deleting an archived source, only when nothing says it must stay.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileHandles_posix.h"

namespace coffrelis::platform {

namespace {

// True when the entry is the file the program's own standard output or
// standard error writes to.
bool IsOwnOutput(const struct stat& entry) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat output;
    if (fstat(fd, &output) == 0 && output.st_dev == entry.st_dev && output.st_ino == entry.st_ino)
      return true;
  }
  return false;
}

// True when the entry is the file of the running program (under any of its
// names), which Windows refuses to delete.
bool IsRunningProgram(const struct stat& entry) {
  struct stat program;
  return stat("/proc/self/exe", &program) == 0 && program.st_dev == entry.st_dev &&
         program.st_ino == entry.st_ino;
}

}  // namespace

bool RemoveFile(const std::string& path, std::unique_ptr<StampedFile> archived) {
  // Whatever now holds the name must be what was archived: a file put in its
  // place, or written to, since then is not deleted. (What remains is the
  // moment between this check and the unlink, which no POSIX call closes.)
  struct stat target;
  if (!archived || stat(path.c_str(), &target) != 0 || !(StampFrom(target) == archived->Stamp()))
    return false;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || IsRunningProgram(info)) {
    return false;
  }
  // A file nobody may write to is read-only: refused, as Windows refuses it,
  // even to a user whose rights would let the folder entry go.
  if (S_ISREG(info.st_mode) && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  if (!S_ISREG(info.st_mode)) return unlink(path.c_str()) == 0;  // a link: its file stays
  // A file this run writes its own report into (a scheduler's log beside
  // the program) would lose every line after its deletion.
  if (IsOwnOutput(info)) return false;
  // Windows refuses to delete a file another program has open, as most
  // programs open files; here a write lease, which the system grants only
  // while no one else has the file open, tells the same. Held across the
  // deletion, it keeps anyone from opening the file meanwhile. Where the
  // file system grants no leases (FUSE, network file systems), or the user
  // may not take one (another user's file), the deletion goes as before.
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0 && errno == EWOULDBLOCK) return false;  // another program's lease
  if (fd.get() >= 0 && fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0 && errno == EAGAIN) return false;
  return unlink(path.c_str()) == 0;  // the lease, if taken, ends with the descriptor
}

}  // namespace coffrelis::platform
