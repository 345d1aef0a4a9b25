// Deleting an archived source, only when nothing says it must stay.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string_view>

#include "platform/FileHandles_posix.h"
#include "platform/Holders_posix.h"
#include "rules/ConsoleCharset.h"
#include "rules/FileSystemRules.h"
#include "rules/PendingName.h"
#include "rules/SetAsideName.h"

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

// True when the entry is the file at path or one of the links that lead
// there from it: deleting any of them loses the file under that path.
bool IsOnTheWayTo(const struct stat& entry, std::string path) {
  for (int hop = 0; hop < 40; ++hop) {  // the system's own limit of links in a row
    struct stat here;
    if (lstat(path.c_str(), &here) != 0) return false;
    if (SameInode(here, entry)) return true;
    if (!S_ISLNK(here.st_mode)) return false;
    std::string target(static_cast<size_t>(here.st_size) + 1, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) return false;
    target.resize(static_cast<size_t>(length));
    path = target.starts_with('/') ? target : path.substr(0, path.rfind('/') + 1) + target;
  }
  return false;
}

// True when the entry is the file of the running program (under any of its
// names), which Windows refuses to delete, or a link it was started through.
bool IsRunningProgram(const struct stat& entry) {
  struct stat program;
  if (stat("/proc/self/exe", &program) == 0 && SameInode(program, entry)) return true;
  const auto* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return started_as != nullptr && IsOnTheWayTo(entry, started_as);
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
// open. Otherwise it stays, and why is given.
bool NoOneElseHolds(const struct stat& file, int lease_error, std::string& why) {
  const HoldersFound found = LookForHolders(file);
  if (found.proven_free) return true;
  why = WhyNoLease(lease_error) + " ; " + found.why;
  return false;
}

constexpr char kHeldOpen[] = "ouvert par un autre programme";
constexpr char kChanged[] = "modifi" E_ACUTE " ou remplac" E_ACUTE " depuis son archivage";

std::string SystemReason(int error) { return std::strerror(error); }

// True when the write lease on fd is still whole: no one has started to
// open the file since it was taken (an open waits for the lease to go).
bool LeaseUnbroken(int fd) { return fcntl(fd, F_GETLEASE) == F_WRLCK; }

// True when the entry is the file one of the paths leads to, under any of
// its names, or one of the links on the way there.
bool IsOneOf(const struct stat& entry, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (IsOnTheWayTo(entry, path)) return true;
  }
  return false;
}

// The names a folder open at fd lists, but for "." and "..".
std::vector<std::string> NamesIn(int fd) {
  std::vector<std::string> names;
  FileDescriptor copy(dup(fd));
  std::unique_ptr<DIR, DirCloser> dir(copy.get() < 0 ? nullptr : fdopendir(copy.get()));
  if (!dir) return names;
  copy.release();  // the folder stream's now
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Says on standard error what happened to a file a person will look for,
// without memory of its own: the parts are written one after another.
void Tell(std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts) WriteStderr(part);
  WriteStderr("\r\n");
}

// Puts the entry set aside in the folder aside back into folder under its
// name, never over a file that took that name meanwhile: then under a name
// of its own beside it (rules/SetAsideName.h), said on standard error.
// Nothing here throws: a source never stays aside for want of memory
// without being said so.
void PutBack(int folder, const std::string& folder_path, int aside, const std::string& aside_path,
             const std::string& name) noexcept {
  if (renameat2(aside, name.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  try {
    for (unsigned n = 1; error == EEXIST && n <= 1000; ++n) {
      const std::string kept = KeptAsideName(name, n);
      error =
          renameat2(aside, name.c_str(), folder, kept.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
      if (error == 0) {
        Tell({"Fichier conserv" E_ACUTE " sous le nom ", folder_path, kept,
              " : un autre fichier a pris son nom ", name, " entre-temps"});
        return;
      }
    }
  } catch (const std::exception&) {
  }
  Tell({"Fichier laiss" E_ACUTE " " A_GRAVE " l'" E_ACUTE "cart : ", aside_path, "/", name,
        " (impossible de le remettre dans son dossier)"});
}

// A private folder of ours made beside a source, for the instant between
// the last check of the source and its removal: the source is moved in
// under its own name, checked there, then removed or put back. Locked for
// as long as it is ours; removed when done with, if empty (a kill leaves
// it to the next run, RestoreSetAsideSources).
class SetAsideFolder {
 public:
  // Made in the folder open at folder; made() tells whether it could be.
  explicit SetAsideFolder(int folder) : folder_(folder) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::array<uint8_t, kSetAsideRandomLength> random{};
      if (getrandom(random.data(), random.size(), GRND_NONBLOCK) !=
          static_cast<ssize_t>(random.size())) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        random = PendingRandomFromSeed(static_cast<uint64_t>(now.tv_nsec) ^
                                       (static_cast<uint64_t>(getpid()) << 32) ^
                                       static_cast<uint64_t>(attempt));
      }
      name_ = SetAsideFolderName(random);  // what needs memory comes before the folder
      if (mkdirat(folder, name_.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return;
      }
      fd_ = openat(folder, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0) {
        unlinkat(folder, name_.c_str(), AT_REMOVEDIR);
        return;
      }
      // Its maker's alone, whatever a default access list of the folder gave
      // it: the mask this sets shuts out every named entry.
      fchmod(fd_, 0700);
      flock(fd_, LOCK_EX | LOCK_NB);  // where there are no locks, nothing is told
      return;
    }
  }
  ~SetAsideFolder() {
    if (fd_ < 0) return;
    unlinkat(folder_, name_.c_str(), AT_REMOVEDIR);  // stays when it holds a file
    close(fd_);
  }
  SetAsideFolder(const SetAsideFolder&) = delete;
  SetAsideFolder& operator=(const SetAsideFolder&) = delete;

  bool made() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int folder_;
  std::string name_;
  int fd_ = -1;
};

// True when the entry set aside is still the one checked (entry, from the
// folder's listing before), and for a file, the very content archived. Its
// change time has moved with the renaming itself; a write would move its
// modification time or size.
bool IsTheEntryChecked(const struct stat& moved, const struct stat& entry, const FileStamp& stamp) {
  if (!SameInode(moved, entry) || (moved.st_mode & S_IFMT) != (entry.st_mode & S_IFMT)) {
    return false;
  }
  if (S_ISLNK(moved.st_mode)) return true;  // the link goes, its file stays
  const FileStamp now = StampFrom(moved);
  return now.device == stamp.device && now.inode == stamp.inode && now.size == stamp.size &&
         now.modified_ns == stamp.modified_ns;
}

// Removes the entry at path only if it is, once moved out of the way, the
// one checked: a file renamed over it until that moment is put back, and
// one renamed over it afterwards takes a free name. lease_fd: the file's
// descriptor whose write lease must still be whole, or -1. why: the reason
// of a refusal.
bool RemoveEntryChecked(const std::string& path, const struct stat& entry, const FileStamp& stamp,
                        int lease_fd, std::string& why) {
  const auto unlinked = [&] {
    if (unlink(path.c_str()) == 0) return true;
    why = SystemReason(errno);
    return false;
  };
  const size_t slash = path.rfind('/');
  const std::string folder_path = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  FileDescriptor folder(open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    why = SystemReason(errno);
    return false;
  }
  const SetAsideFolder aside(folder.get());
  // No room for a folder of ours (a full disk, the folder's limit of
  // sub-folders): the name alone was checked, as on file systems that
  // cannot move without replacing.
  if (!aside.made()) return unlinked();
  const std::string aside_path = folder_path + aside.name();  // before the move: it needs memory
  if (renameat2(folder.get(), name.c_str(), aside.fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return unlinked();
    why = SystemReason(errno);
    return false;
  }
  // From here on nothing needs memory: the source is never left aside (why
  // is given constant texts only).
  struct stat moved;
  const bool same = fstatat(aside.fd(), name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
                    IsTheEntryChecked(moved, entry, stamp);
  const bool unbroken = lease_fd < 0 || LeaseUnbroken(lease_fd);
  if (same && unbroken && unlinkat(aside.fd(), name.c_str(), 0) == 0) return true;
  PutBack(folder.get(), folder_path, aside.fd(), aside_path, name);
  if (!same) {
    why = kChanged;
  } else if (!unbroken) {
    why = kHeldOpen;
  }
  return false;
}

bool RemoveChecked(const std::string& path, std::unique_ptr<StampedFile> archived,
                   const std::vector<std::string>& kept, std::string& why) {
  const auto refuse = [&why](std::string text) {
    why = std::move(text);
    return false;
  };
  // Whatever now holds the name must be what was archived: a file put in its
  // place, or written to, since then is not deleted.
  struct stat target;
  if (!archived) return false;
  if (stat(path.c_str(), &target) != 0) return refuse(SystemReason(errno));
  if (!(StampFrom(target) == archived->Stamp())) return refuse(kChanged);
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return refuse(SystemReason(errno));
  if (S_ISDIR(info.st_mode)) return refuse("un dossier");
  if (IsRunningProgram(info)) return refuse("le programme en cours");
  if (IsOneOf(info, kept)) return refuse("un fichier de l'outil (son moteur ou sa configuration)");
  // A file nobody may write to is read-only: refused, as Windows refuses it,
  // even to a user whose rights would let the folder entry go.
  if (S_ISREG(info.st_mode) && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return refuse("en lecture seule");
  if (!S_ISREG(info.st_mode)) {  // a link: its file stays
    return RemoveEntryChecked(path, info, archived->Stamp(), -1, why);
  }
  // A file this run writes its own report into (a scheduler's log beside
  // the program) would lose every line after its deletion.
  if (IsOwnOutput(info)) return refuse("la sortie du traitement en cours");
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
    if (errno == EWOULDBLOCK) return refuse(kHeldOpen);  // another's lease
    if (errno != EACCES && errno != EPERM) return refuse(SystemReason(errno));
    // No right to read it, so none to lease it: held for its identity only.
    lease_error = errno;
    fd.reset(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return refuse(SystemReason(errno));
  }
  bool leased = false;
  bool vouched = true;
  if (LeasesTellWhoHasTheFileOpen(fd.get())) {
    if (lease_error == 0 && fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0) {
      leased = true;
    } else {
      if (lease_error == 0) lease_error = errno;
      if (lease_error == EAGAIN) return refuse(kHeldOpen);
      vouched = false;
    }
  }
  // The file opened, and held, must be the one archived, and its name must
  // still lead to it: a file renamed over the source since the check above
  // (an editor's save) is another file, and stays.
  struct stat held, named;
  if (fstat(fd.get(), &held) != 0 || !(StampFrom(held) == archived->Stamp()) ||
      lstat(path.c_str(), &named) != 0 || !SameInode(held, named)) {
    return refuse(kChanged);
  }
  // Someone who started to open the file meanwhile keeps it.
  if (leased && !LeaseUnbroken(fd.get())) return refuse(kHeldOpen);
  if (!vouched && !NoOneElseHolds(held, lease_error, why)) return false;
  // The lease, if taken, ends with the descriptor.
  return RemoveEntryChecked(path, info, archived->Stamp(), leased ? fd.get() : -1, why);
}

}  // namespace

bool RemoveFile(const std::string& path, std::unique_ptr<StampedFile> archived,
                const std::vector<std::string>& kept, std::string* why) {
  std::string reason = "refus" E_ACUTE;
  const bool removed = RemoveChecked(path, std::move(archived), kept, reason);
  if (!removed && why != nullptr) *why = reason;
  return removed;
}

void RestoreSetAsideSources(const std::string& folder_path) {
  FileDescriptor folder(open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return;
  for (const std::string& name : NamesIn(folder.get())) {
    if (!IsSetAsideFolderName(name)) continue;
    // Only a folder of the running user's, that no running deletion holds.
    FileDescriptor aside(
        openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held;
    if (aside.get() < 0 || fstat(aside.get(), &held) != 0 || held.st_uid != geteuid() ||
        (flock(aside.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)) {
      continue;
    }
    const std::string aside_path = folder_path + name;
    for (const std::string& entry : NamesIn(aside.get())) {
      PutBack(folder.get(), folder_path, aside.get(), aside_path, entry);
    }
    unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace coffrelis::platform
