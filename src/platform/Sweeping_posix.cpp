// Removing what killed runs of the engine left in a folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/FileHandles_posix.h"
#include "rules/PendingName.h"

namespace coffrelis::platform {

namespace {

// True when the engine writes its archives in folder under temporary names,
// which a killed run can leave: where the file system cannot make a file
// without a name (the engine's own test, made the same way).
bool PendingNamesUsedIn(const std::string& folder) {
  const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
}

enum class Leftover { kPendingArchive, kClaim };

// Removes the file at path if everything proves it a leftover of ours: a
// regular file (not a link) with one name, owned by the running user,
// holding what only the engine writes there (or, under the exact pending
// name, nothing, and then open in no other process), and locked by no one.
// Its writer holds it locked for as long as it lives; where the file system
// has no locks, nothing can tell, and the file stays.
void RemoveIfAbandoned(const std::string& path, Leftover kind) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat held;
  if (fd.get() < 0 || fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1 ||
      held.st_uid != geteuid()) {
    return;
  }
  const std::string_view expected =
      kind == Leftover::kClaim ? ClaimMarker() : PendingArchiveStart();
  if (kind == Leftover::kClaim && held.st_size != static_cast<off_t>(expected.size())) return;
  // An empty file under the exact pending name holds nothing to lose: a run
  // killed between creating it and writing its first bytes left it.
  const bool empty_pending = kind == Leftover::kPendingArchive && held.st_size == 0;
  std::string content(expected.size(), '\0');
  if (!empty_pending &&
      (pread(fd.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()) ||
       content != expected)) {
    return;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // A writer makes its pending file and locks it in two steps, so an empty
  // one may be one it has only just made. It holds the file open from the
  // very call that makes the name, though, and the kernel grants a write
  // lease only on a file no one else has open: an empty file goes only with
  // that lease held. Where leases are refused (NFS and SMB shares), it stays.
  if (empty_pending && fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0) return;
  // The name may have gone to another file since it was opened: only the
  // very file looked at and locked here goes.
  struct stat named;
  if (lstat(path.c_str(), &named) == 0 && SameInode(named, held)) {
    unlink(path.c_str());
  }
}

}  // namespace

void RemoveAbandonedPendingArchives(const std::string& folder) {
  RestoreSetAsideSources(folder);
  if (!PendingNamesUsedIn(folder)) return;
  std::vector<std::pair<std::string, Leftover>> found;
  {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (IsPendingName(name)) {
        found.emplace_back(name, Leftover::kPendingArchive);
        continue;
      }
      // A claim lies under an archive's name, whatever it is: any regular
      // file of exactly the marker's size is looked at.
      struct stat info;
      if (name != "." && name != ".." && lstat((folder + name).c_str(), &info) == 0 &&
          S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(ClaimMarker().size())) {
        found.emplace_back(name, Leftover::kClaim);
      }
    }
  }
  for (const auto& [name, kind] : found) RemoveIfAbandoned(folder + name, kind);
}

}  // namespace coffrelis::platform
