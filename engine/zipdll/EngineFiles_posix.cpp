// The engine's file operations on Linux and other POSIX systems.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "EngineFiles.h"
#include "rules/PathRules.h"
#include "rules/PendingName.h"

namespace coffrelis {

namespace {

std::string SystemReason(int error) { return std::strerror(error); }

bool SameFile(const struct stat& a, const struct stat& b) {
  // The change time too: it moves on every write even when the modification
  // time is put back afterwards.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Errors by which fsync says that the file system cannot sync a folder
// (CIFS and SMB shares, VirtualBox shared folders, some FUSE mounts), not
// that it failed to: there is nothing more that could be done for the name.
// PostgreSQL and SQLite take them the same way for folders.
bool FolderSyncUnsupported(int error) {
  return error == EINVAL || error == EBADF || error == ENOTSUP || error == EOPNOTSUPP;
}

// Syncs the folder's entries; 0 or the system's error. It allocates
// nothing, so that a name given just before can always be taken back.
int SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = fsync(fd) == 0 || FolderSyncUnsupported(errno) ? 0 : errno;
  close(fd);
  return error;
}

std::string FolderForFile(const std::string& path) {
  const std::string folder = FolderOf(path, kPosixPaths);
  return folder.empty() ? "." : folder;
}

}  // namespace

std::string NarrowToUtf8(const std::string& text) { return text; }

std::string Utf8ToNarrow(const std::string& text) { return text; }

bool IsHiddenFile(const std::string& path) { return NameOf(path, kPosixPaths).starts_with('.'); }

std::string EntryNameOf(const std::string& path) { return NameOf(path, kPosixPaths); }

// ---- SourceFile ----

SourceFile::~SourceFile() {
  if (fd_ >= 0) close(fd_);
}

SourceFile::OpenResult SourceFile::Open(const std::string& path, std::string& reason) {
  struct stat before;
  if (stat(path.c_str(), &before) != 0) {
    reason = SystemReason(errno);
    return OpenResult::kFailed;
  }
  if (!S_ISREG(before.st_mode)) return OpenResult::kNotRegular;
  // Non-blocking, in case a pipe took the file's place since the check.
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat opened;
  if (fd_ < 0 || fstat(fd_, &opened) != 0) {
    reason = SystemReason(errno);
    return OpenResult::kFailed;
  }
  if (!S_ISREG(opened.st_mode)) return OpenResult::kNotRegular;
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  path_ = path;
  opened_ = opened;
  info_.size = static_cast<uint64_t>(opened.st_size);
  info_.modified_unix = opened.st_mtim.tv_sec;
  const bool read_only = (opened.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  info_.external_attributes =
      (static_cast<uint32_t>(opened.st_mode & 0xFFFF) << 16) | (read_only ? zip::kDosReadOnly : 0);
  info_.access.permissions = opened.st_mode & 0777;
  info_.access.owner = opened.st_uid;
  info_.access.group = opened.st_gid;
  info_.access.list = AccessListOf(fd_);
  return OpenResult::kOk;
}

bool SourceFile::Read(uint8_t* buffer, size_t capacity, size_t& got, std::string& reason) {
  for (;;) {
    const ssize_t n = read(fd_, buffer, capacity);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return true;
    }
    if (errno != EINTR) {
      reason = SystemReason(errno);
      return false;
    }
  }
}

bool SourceFile::Rewind(std::string& reason) {
  if (lseek(fd_, 0, SEEK_SET) == 0) return true;
  reason = SystemReason(errno);
  return false;
}

bool SourceFile::Unchanged() const {
  // Both the open file and the entry under its name must still be what was
  // opened: a file rewritten in place, or replaced under the same name, is not.
  struct stat now_open, now_named;
  return fstat(fd_, &now_open) == 0 && stat(path_.c_str(), &now_named) == 0 &&
         SameFile(opened_, now_open) && SameFile(opened_, now_named);
}

// ---- PendingArchive ----

PendingArchive::~PendingArchive() {
  // The name goes first, while the lock is still held: a run cleaning the
  // folder must never find it unlocked.
  if (!published_ && !temporary_path_.empty()) unlink(temporary_path_.c_str());
  if (fd_ >= 0) close(fd_);
}

namespace {

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Random bytes for a pending name. The name need not be secret, only one
// that no person and no other writer picks: where the system has no random
// source to give, the time, the process and a counter make one.
std::array<uint8_t, kPendingRandomLength> RandomBytes() {
  std::array<uint8_t, kPendingRandomLength> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (got < bytes.size()) {
    static std::atomic<uint64_t> counter{0};
    bytes = PendingRandomFromSeed(
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(getpid()) << 40) ^ (counter++ << 20));
  }
  return bytes;
}

}  // namespace

bool PendingArchive::Create(const std::string& final_path, std::string& reason) {
  final_path_ = final_path;
  const std::string folder = FolderForFile(final_path);
  // Readable by the running user alone until it is named (see ApplyAccess).
  fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    // A folder's default access list is given to every new file: taken off
    // at once, so that the file is its writer's alone.
    DropAccessList(fd_);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    reason = SystemReason(errno);
    return false;
  }
  // The file system has no unnamed files: use a hidden temporary name, which
  // the program's own scans never take, locked for as long as it exists. A
  // run killed meanwhile leaves it behind; the next run in this folder finds
  // it unlocked, with the content only this engine writes, and removes it.
  for (int attempt = 0;; ++attempt) {
    const std::string path =
        WithTrailingDelimiter(folder, kPosixPaths) + PendingName(RandomBytes());
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      reason = SystemReason(errno);
      return false;
    }
    // Locked before the first byte is written: a cleaning run only looks at
    // a file that shows that byte, and then cannot lock it. Where the file
    // system has no locks, the cleaning run cannot lock the file either,
    // and leaves it alone.
    flock(fd, LOCK_EX | LOCK_NB);
    DropAccessList(fd);
    fd_ = fd;
    temporary_path_ = path;
    break;
  }
  const std::string_view start = PendingArchiveStart();
  if (!WriteAt(0, start.data(), start.size(), reason)) {
    unlink(temporary_path_.c_str());
    temporary_path_.clear();
    return false;
  }
  return true;
}

void PendingArchive::LimitAccessTo(const FileAccess& source) {
  access_ = access_known_ ? NarrowestAccess(access_, source) : source;
  access_known_ = true;
}

void PendingArchive::ApplyAccess() {
  if (!access_known_) return;
  // The sources' group where the system lets it be given (root, or a member
  // of the group); otherwise the archive keeps the running user's group, and
  // its classes get no more than the sources' group and others both had
  // (ArchivePermissions). The owner comes once the file is named
  // (GiveOwner): a run killed before leaves a pending file of the running
  // user's, which that user's next run knows as its own and removes.
  const bool group_given =
      access_.group >= 0 && fchown(fd_, uid_t(-1), static_cast<gid_t>(access_.group)) == 0;
  mode_t permissions = ArchivePermissions(access_, group_given);
  // The sources' own access list, or none at all: not one the folder gave.
  const bool list_given = access_.list.kind == AccessList::Kind::kNone
                              ? DropAccessList(fd_)
                              : GiveAccessList(fd_, access_.list);
  if (!list_given) {
    // A list not given would leave the users it shut out with the rights of
    // "others"; one not taken off, the rights the folder gives: the owner
    // alone is let in.
    DropAccessList(fd_);
    permissions &= 0700;
  }
  // Last, as it sets the list's mask from the group's bits. Failures are let
  // be: the file keeps the running user's access alone, or the file system
  // keeps no modes at all (FAT, exFAT, NTFS through FUSE).
  fchmod(fd_, permissions);
}

void PendingArchive::GiveOwner() {
  // Only root can give a file away.
  if (access_known_ && access_.owner >= 0 && geteuid() == 0) {
    fchown(fd_, static_cast<uid_t>(access_.owner), gid_t(-1));
  }
}

bool PendingArchive::Append(const void* data, size_t size, std::string& reason) {
  if (!WriteAt(size_, data, size, reason)) return false;
  size_ += size;
  return true;
}

bool PendingArchive::WriteAt(uint64_t offset, const void* data, size_t size, std::string& reason) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(fd_, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = SystemReason(n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool PendingArchive::ReadAt(uint64_t offset, void* buffer, size_t capacity, size_t& got,
                            std::string& reason) {
  for (;;) {
    const ssize_t n = pread(fd_, buffer, capacity, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = SystemReason(errno);
      return false;
    }
    got = static_cast<size_t>(n);
    return true;
  }
}

bool PendingArchive::TruncateTo(uint64_t size, std::string& reason) {
  // A named pending file never loses its first bytes (see Create).
  const uint64_t kept =
      temporary_path_.empty() ? size : std::max<uint64_t>(size, PendingArchiveStart().size());
  if (ftruncate(fd_, static_cast<off_t>(kept)) != 0) {
    reason = SystemReason(errno);
    return false;
  }
  size_ = size;
  return true;
}

bool PendingArchive::Sync(std::string& reason) {
  if (fsync(fd_) == 0) return true;
  reason = SystemReason(errno);
  return false;
}

namespace {

// Errors by which a file system says it lacks a kind of rename (FUSE says
// EINVAL) or hard links (EPERM), not that the operation failed.
bool RenameUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}
bool LinkUnsupported(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

int PendingArchive::NameTemporary() {
  const char* temporary = temporary_path_.c_str();
  const char* final_name = final_path_.c_str();
  // The kernel's own FAT and exFAT drivers, and most local file systems,
  // rename without replacing.
  if (renameat2(AT_FDCWD, temporary, AT_FDCWD, final_name, RENAME_NOREPLACE) == 0) return 0;
  if (!RenameUnsupported(errno)) return errno;
  // Then a second link, which fails on a taken name (ntfs-3g has links).
  if (link(temporary, final_name) == 0) {
    unlink(temporary);
    return 0;
  }
  if (!LinkUnsupported(errno)) return errno;
  // Neither (exfat-fuse): claim the name with a file that only a free name
  // lets be made, holding the claim marker and locked, then put the
  // finished file over it. A run killed between the two leaves the claim,
  // which the next run knows by its marker and removes; the source stays,
  // since nothing is deleted before the name is synced.
  const int claim = open(final_name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (claim < 0) return errno;
  flock(claim, LOCK_EX | LOCK_NB);  // held until the claim is replaced
  const std::string_view marker = ClaimMarker();
  int error = 0;
  const ssize_t written = pwrite(claim, marker.data(), marker.size(), 0);
  if (written != static_cast<ssize_t>(marker.size())) {
    error = written < 0 ? errno : ENOSPC;
  } else if (fsync(claim) != 0) {
    error = errno;
  }
  struct stat claimed, named;
  const bool same_file =
      fstat(claim, &claimed) == 0 && stat(final_name, &named) == 0 && SameInode(claimed, named);
  if (error != 0) {
    // Not marked, hence not known as ours by a later run: taken back now.
    if (same_file) unlink(final_name);
  } else if (!same_file || named.st_size != static_cast<off_t>(marker.size())) {
    // Another program has put something under the name meanwhile.
    error = EEXIST;
  } else if (rename(temporary, final_name) != 0) {
    error = errno;
    unlink(final_name);
  }
  close(claim);
  return error;
}

PendingArchive::PublishResult PendingArchive::Publish(std::string& reason) {
  // Every way of naming used here fails when the name exists: an existing
  // entry is never replaced.
  ApplyAccess();
  // Made before the name is given: nothing may fail between the two.
  const std::string folder = FolderForFile(final_path_);
  int error = 0;
  if (temporary_path_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    int rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path_.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) {
      rc = linkat(fd_, "", AT_FDCWD, final_path_.c_str(), AT_EMPTY_PATH);
    }
    error = rc == 0 ? 0 : errno;
  } else {
    error = NameTemporary();
  }
  if (error != 0) {
    reason = SystemReason(error);
    return error == EEXIST ? PublishResult::kNameTaken : PublishResult::kFailed;
  }
  published_ = true;
  GiveOwner();
  if (const int sync_error = SyncFolder(folder); sync_error != 0) {
    // Not known to be on disk: take the name back rather than let the
    // source be deleted on its strength.
    unlink(final_path_.c_str());
    reason = SystemReason(sync_error);
    return PublishResult::kFailed;
  }
  return PublishResult::kOk;
}

zip::LocalTime LocalTimeOf(int64_t unix_time) {
  const time_t t = static_cast<time_t>(unix_time);
  std::tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return {};
  return {parts.tm_year, parts.tm_mon, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

unsigned UsableCores() {
  // The affinity mask, not the machine's count: `taskset` or a container's
  // CPU set limit what the process may use.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace coffrelis
