// The engine's file operations on Linux and other POSIX systems.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "EngineFiles.h"
#include "rules/PathRules.h"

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

bool SyncFolder(const std::string& folder, std::string& reason) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    reason = SystemReason(errno);
    return false;
  }
  const bool ok = fsync(fd) == 0;
  if (!ok) reason = SystemReason(errno);
  close(fd);
  return ok;
}

std::string FolderForFile(const std::string& path) {
  const std::string folder = FolderOf(path, kPosixPaths);
  return folder.empty() ? "." : folder;
}

}  // namespace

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
  if (fd_ >= 0) close(fd_);
  if (!published_ && !temporary_path_.empty()) unlink(temporary_path_.c_str());
}

bool PendingArchive::Create(const std::string& final_path, std::string& reason) {
  final_path_ = final_path;
  const std::string folder = FolderForFile(final_path);
  fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ >= 0) return true;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    reason = SystemReason(errno);
    return false;
  }
  // The file system has no unnamed files: use a hidden temporary name, which
  // the program's own scans never take.
  std::string pattern = WithTrailingDelimiter(folder, kPosixPaths) + ".coffrelis-XXXXXX";
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    reason = SystemReason(errno);
    return false;
  }
  temporary_path_ = pattern;
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  return true;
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
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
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

PendingArchive::PublishResult PendingArchive::Publish(std::string& reason) {
  // Every way of naming used here fails when the name exists: an existing
  // entry is never replaced.
  int rc;
  if (temporary_path_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path_.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) {
      rc = linkat(fd_, "", AT_FDCWD, final_path_.c_str(), AT_EMPTY_PATH);
    }
  } else {
    rc = link(temporary_path_.c_str(), final_path_.c_str());
  }
  if (rc != 0) {
    const int error = errno;
    reason = SystemReason(error);
    return error == EEXIST ? PublishResult::kNameTaken : PublishResult::kFailed;
  }
  published_ = true;
  if (!temporary_path_.empty()) unlink(temporary_path_.c_str());
  if (!SyncFolder(FolderForFile(final_path_), reason)) {
    // Not known to be on disk: take the name back rather than let the
    // source be deleted on its strength.
    unlink(final_path_.c_str());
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
