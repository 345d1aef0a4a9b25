// Deleting an archived source, only when nothing says it must stay.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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
    if (fstat(fd, &output) == 0 && SameInode(output, entry)) return true;
  }
  return false;
}

// True when the entry is the file of the running program (under any of its
// names), which Windows refuses to delete.
bool IsRunningProgram(const struct stat& entry) {
  struct stat program;
  return stat("/proc/self/exe", &program) == 0 && SameInode(program, entry);
}

// True when a refused write lease on this file system means that another
// program has the file open. The local file systems named here grant leases
// by the kernel's own rules. A network or cluster file system's client
// refuses one whenever the server has not delegated the file to it (NFS
// without a write delegation, SMB without a write-caching oplock): nearly
// always, whoever has the file open. There the lease tells nothing.
bool LeasesTellWhoHasTheFileOpen(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // F2FS
    case 0x794C7630:  // overlayfs
    case 0x65735546:  // FUSE
      return true;
    default:
      return false;
  }
}

// True when the write lease on fd is still whole: no one has started to
// open the file since it was taken (an open waits for the lease to go).
bool LeaseUnbroken(int fd) { return fcntl(fd, F_GETLEASE) == F_WRLCK; }

// True when the entry is the file one of the paths leads to.
bool IsOneOf(const struct stat& entry, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat file;
    if (stat(path.c_str(), &file) == 0 && SameInode(file, entry)) return true;
  }
  return false;
}

}  // namespace

bool RemoveFile(const std::string& path, std::unique_ptr<StampedFile> archived,
                const std::vector<std::string>& kept) {
  // Whatever now holds the name must be what was archived: a file put in its
  // place, or written to, since then is not deleted.
  struct stat target;
  if (!archived || stat(path.c_str(), &target) != 0 || !(StampFrom(target) == archived->Stamp()))
    return false;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || IsRunningProgram(info) ||
      IsOneOf(info, kept)) {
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
  // while no one else has the file open, tells the same where the file
  // system's leases can tell it. Held across the deletion, it keeps anyone
  // from opening the file meanwhile: their open waits until it is gone, and
  // then gets the archived bytes. Where the user may not take one (another
  // user's file), the deletion goes as before.
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno != EACCES && errno != EPERM) return false;  // EWOULDBLOCK: another's lease
    // No right to read it: the name alone was checked, as above.
    return unlink(path.c_str()) == 0;
  }
  bool leased = false;
  if (LeasesTellWhoHasTheFileOpen(fd.get())) {
    if (fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0) {
      leased = true;
    } else if (errno == EAGAIN) {
      return false;
    }
  }
  // The file opened, and held, must be the one archived, and its name must
  // still lead to it: a file renamed over the source since the check above
  // (an editor's save) is another file, and stays.
  struct stat held, named;
  if (fstat(fd.get(), &held) != 0 || !(StampFrom(held) == archived->Stamp()) ||
      lstat(path.c_str(), &named) != 0 || !SameInode(held, named)) {
    return false;
  }
  // Someone who started to open the file meanwhile keeps it.
  if (leased && !LeaseUnbroken(fd.get())) return false;
  return unlink(path.c_str()) == 0;  // the lease, if taken, ends with the descriptor
}

}  // namespace coffrelis::platform
