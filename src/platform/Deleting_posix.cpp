// Deleting an archived source, only when nothing says it must stay.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileHandles_posix.h"
#include "platform/Holders_posix.h"
#include "rules/ConsoleCharset.h"
#include "rules/FileSystemRules.h"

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
// program has the file open (rules/FileSystemRules.h): everywhere but on
// network and cluster file systems, whose clients refuse one whenever the
// server has not delegated the file to them. There the lease tells nothing.
bool LeasesTellWhoHasTheFileOpen(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return false;
  return coffrelis::LeasesTellWhoHasTheFileOpen(static_cast<unsigned long>(info.f_type),
                                                MountTypeOf(fd));
}

// Why no lease could be had, for the reason given with a file kept.
std::string WhyNoLease(int error) {
  if (error == EACCES || error == EPERM) return "pas de bail, faute de droits sur le fichier";
  if (error == EINVAL) return "pas de bail sur ce syst" E_GRAVE "me de fichiers";
  return std::string("pas de bail (") + std::strerror(error) + ")";
}

// True when a file no lease vouches for may go: no other process has it
// open. Otherwise it stays, and why is said on standard error.
bool NoOneElseHolds(const std::string& path, const struct stat& file, int lease_error) {
  const HoldersFound found = LookForHolders(file);
  if (found.proven_free) return true;
  WriteStderr(path + " : conserv" E_ACUTE ", " + WhyNoLease(lease_error) + " ; " + found.why +
              "\r\n");
  return false;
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
  // then gets the archived bytes. Where no lease can be had (another user's
  // file, a file system without leases), the file goes only when /proc
  // shows that no other process has it.
  int lease_error = 0;
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno != EACCES && errno != EPERM) return false;  // EWOULDBLOCK: another's lease
    // No right to read it, so none to lease it: held for its identity only.
    lease_error = errno;
    fd.reset(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
  }
  bool leased = false;
  bool vouched = true;
  if (LeasesTellWhoHasTheFileOpen(fd.get())) {
    if (lease_error == 0 && fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0) {
      leased = true;
    } else {
      if (lease_error == 0) lease_error = errno;
      if (lease_error == EAGAIN) return false;  // someone has it open
      vouched = false;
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
  if (!vouched && !NoOneElseHolds(path, held, lease_error)) return false;
  return unlink(path.c_str()) == 0;  // the lease, if taken, ends with the descriptor
}

}  // namespace coffrelis::platform
