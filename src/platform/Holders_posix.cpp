// Who else has a file open, as /proc shows it.
#include "platform/Holders_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/FileHandles_posix.h"
#include "rules/ConsoleCharset.h"
#include "rules/FileSystemRules.h"

namespace coffrelis::platform {

namespace {

constexpr unsigned long kProcMagic = 0x9FA0;

// The whole of a small text file under a folder; nothing when it cannot be
// read, with errno as the system left it.
std::optional<std::string> ReadAll(int folder, const char* name) {
  FileDescriptor fd(openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// The mountinfo line of the mount that fd lies on.
std::optional<MountInfoLine> MountOf(int fd) {
  struct statx info;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0 ||
      (info.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  const std::optional<std::string> table = ReadAll(AT_FDCWD, "/proc/self/mountinfo");
  if (!table) return std::nullopt;
  size_t start = 0;
  while (start < table->size()) {
    size_t end = table->find('\n', start);
    if (end == std::string::npos) end = table->size();
    const std::optional<MountInfoLine> line =
        ParseMountInfoLine(std::string_view(*table).substr(start, end - start));
    if (line && line->mount_id == info.stx_mnt_id) return line;
    start = end + 1;
  }
  return std::nullopt;
}

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// ENOENT and ESRCH: the process or thread ended while it was looked at, and
// its descriptors with it.
bool Ended(int error) { return error == ENOENT || error == ESRCH; }

std::string Failure(const std::string& what) { return what + " : " + std::strerror(errno); }

// Looks at what one process shows; false when it stops the look (the file
// is held, or something could not be seen), with found.why said.
class Look {
 public:
  Look(int proc, const struct stat& file) : proc_(proc), file_(file) {}

  bool Process(const std::string& pid, HoldersFound& found) {
    const std::string task = pid + "/task";
    FileDescriptor tasks(openat(proc_, task.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tasks.get() < 0) return Ended(errno) || Fail(found, Failure("/proc/" + task));
    // The leader's table first: most threads share it, and are skipped.
    if (!Descriptors(pid, pid, found)) return false;
    std::unique_ptr<DIR, DirCloser> threads(fdopendir(tasks.release()));
    if (!threads) return Fail(found, Failure("/proc/" + task));
    while (const dirent* entry = readdir(threads.get())) {
      if (!IsNumber(entry->d_name) || pid == entry->d_name) continue;
      if (SameTable(pid, entry->d_name)) continue;
      if (!Descriptors(pid, entry->d_name, found)) return false;
    }
    return Maps(pid, found);
  }

 private:
  static bool Fail(HoldersFound& found, std::string why) {
    found.why = std::move(why);
    return false;
  }

  static bool SameTable(const std::string& pid, const char* tid) {
    const long leader = std::strtol(pid.c_str(), nullptr, 10);
    return syscall(SYS_kcmp, leader, std::strtol(tid, nullptr, 10), KCMP_FILES, 0, 0) == 0;
  }

  bool Descriptors(const std::string& pid, const std::string& tid, HoldersFound& found) {
    const std::string folder = pid + "/task/" + tid + "/fd";
    FileDescriptor fds(openat(proc_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.get() < 0) return Ended(errno) || Fail(found, Failure("/proc/" + folder));
    const int at = fds.get();
    std::unique_ptr<DIR, DirCloser> list(fdopendir(dup(at)));
    if (!list) return Fail(found, Failure("/proc/" + folder));
    while (const dirent* entry = readdir(list.get())) {
      if (!IsNumber(entry->d_name)) continue;
      // Through the descriptor's link, without asking a network file
      // system's server: the identity is the kernel's own.
      struct statx target;
      if (statx(at, entry->d_name, AT_STATX_DONT_SYNC, STATX_INO, &target) != 0) {
        if (Ended(errno)) continue;  // closed meanwhile
        return Fail(found, Failure("/proc/" + folder + "/" + entry->d_name));
      }
      if (makedev(target.stx_dev_major, target.stx_dev_minor) == file_.st_dev &&
          target.stx_ino == file_.st_ino) {
        return Fail(found, "ouvert par le processus " + pid);
      }
    }
    return true;
  }

  // A file mapped into memory stays in use after its descriptor is closed:
  // a writer's shared map writes into it.
  bool Maps(const std::string& pid, HoldersFound& found) {
    const std::string name = pid + "/maps";
    const std::optional<std::string> maps = ReadAll(proc_, name.c_str());
    if (!maps) return Ended(errno) || Fail(found, Failure("/proc/" + name));
    // Each line: address, permissions, offset, device (major:minor in
    // hexadecimal), inode, path.
    size_t start = 0;
    while (start < maps->size()) {
      size_t end = maps->find('\n', start);
      if (end == std::string::npos) end = maps->size();
      const std::string line = maps->substr(start, end - start);
      unsigned int device_major = 0, device_minor = 0;
      unsigned long long inode = 0;
      if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &device_major, &device_minor,
                      &inode) == 3 &&
          makedev(device_major, device_minor) == file_.st_dev && inode == file_.st_ino) {
        return Fail(found, "projet" E_ACUTE " en m" E_ACUTE "moire par le processus " + pid);
      }
      start = end + 1;
    }
    return true;
  }

  int proc_;
  const struct stat& file_;
};

}  // namespace

std::string MountTypeOf(int fd) {
  const std::optional<MountInfoLine> mount = MountOf(fd);
  return mount ? mount->type : std::string();
}

HoldersFound LookForHolders(const struct stat& file) {
  HoldersFound found;
  FileDescriptor proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statfs kind;
  if (proc.get() < 0 || fstatfs(proc.get(), &kind) != 0) {
    found.why = Failure("/proc");
    return found;
  }
  if (static_cast<unsigned long>(kind.f_type) != kProcMagic) {
    found.why = "/proc : pas le syst" E_GRAVE "me de fichiers proc";
    return found;
  }
  const std::optional<MountInfoLine> mount = MountOf(proc.get());
  if (!mount || ProcMayHideProcesses(mount->super_options)) {
    found.why = "/proc : mont" E_ACUTE " pour cacher des processus (hidepid)";
    if (!mount) found.why = "/proc : options de montage inconnues";
    return found;
  }
  // A /proc of another set of processes (another PID namespace's) shows
  // other processes than this one may share files with.
  const std::string self = std::to_string(getpid());
  char link[32] = {};
  const ssize_t length = readlinkat(proc.get(), "self", link, sizeof link - 1);
  if (length <= 0 || std::string_view(link, static_cast<size_t>(length)) != self) {
    found.why = "/proc : pas celui des processus de ce programme";
    return found;
  }
  std::unique_ptr<DIR, DirCloser> processes(fdopendir(dup(proc.get())));
  if (!processes) {
    found.why = Failure("/proc");
    return found;
  }
  Look look(proc.get(), file);
  errno = 0;
  while (const dirent* entry = readdir(processes.get())) {
    if (!IsNumber(entry->d_name) || self == entry->d_name) continue;
    if (!look.Process(entry->d_name, found)) return found;
    errno = 0;
  }
  if (errno != 0) {
    found.why = Failure("/proc");
    return found;
  }
  found.proven_free = true;
  return found;
}

}  // namespace coffrelis::platform
