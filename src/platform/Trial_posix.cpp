// The trial load of a library in a child process. Whatever the library does
// while it is loaded, exercised and unloaded there (crash, hang, exit), the
// run goes on, learns why, and refuses the library. A library that cannot
// be tried is refused too: it is never loaded untried.
#include "platform/Trial_posix.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/FileHandles_posix.h"
#include "rules/ConsoleCharset.h"
#include "rules/PathRules.h"

namespace coffrelis::platform {

namespace {

// How long the child may take to load, exercise and unload the library. A
// sound engine needs a few milliseconds for it, on any machine however
// loaded; one that has not ended by then is taken for one that never will.
constexpr std::chrono::seconds kTrialTimeLimit{30};

// How often the wait looks at the child even when no signal says that it
// ended (another thread may have taken the signal).
constexpr std::chrono::milliseconds kWaitSlice{100};

// How much of what the child writes is kept; the reason is its first line.
constexpr off_t kTrialOutputLimit = 4096;

// The child's exit statuses: unlike 0 or 1, not what a library that ends
// the process by itself is likely to give.
constexpr int kTrialPassed = 100;
constexpr int kTrialRefused = 101;  // the loader's reason is what the child wrote
constexpr int kTrialOrphaned = 102;

std::string SystemReason(const char* call, int error) {
  return std::string(call) + " : " + std::strerror(error);
}

std::string CannotTry(const std::string& path, const char* missing, const std::string& why) {
  return path + " : chargement d'essai impossible, " + missing + " (" + why + ")";
}

// The first line of text, without its line break, or the whole of it.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Removes every entry of the folder open at fd, and fd with it: files and
// links unlinked, never followed; folders emptied first. It needs no
// memory: it runs where memory may have run out.
void EmptyFolder(int fd) {
  const std::unique_ptr<DIR, DirCloser> folder(fdopendir(fd));
  if (!folder) {
    close(fd);
    return;
  }
  for (bool removed = true; removed;) {
    removed = false;
    rewinddir(folder.get());
    while (const dirent* entry = readdir(folder.get())) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      const int at = dirfd(folder.get());
      if (unlinkat(at, name, 0) != 0) {
        const int inner = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        EmptyFolder(inner);
        if (unlinkat(at, name, AT_REMOVEDIR) != 0) continue;
      }
      removed = true;
    }
  }
}

// A folder of the trial's own, made private (mode 0700, a new name) and
// removed with all it holds when destroyed.
class TrialFolder {
 public:
  // Under the system's temporary folder or, where none can be made there,
  // hidden in the program's own folder; nothing, with why, when neither.
  static std::unique_ptr<TrialFolder> Make(std::string& why) {
    for (const std::string& parent : {std::string("/tmp/"), FolderOf(ExecutablePath())}) {
      if (parent.empty()) continue;
      // Whole before the folder is made: nothing that can fail comes between.
      std::unique_ptr<TrialFolder> folder(new TrialFolder(parent + ".coffrelis-trial-XXXXXX"));
      if (mkdtemp(folder->path_.data()) != nullptr) {
        folder->made_ = true;
        return folder;
      }
      why = SystemReason("mkdtemp", errno);
    }
    return nullptr;
  }
  ~TrialFolder() {
    if (!made_) return;
    const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) EmptyFolder(fd);
    rmdir(path_.c_str());
  }
  TrialFolder(const TrialFolder&) = delete;
  TrialFolder& operator=(const TrialFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  explicit TrialFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool made_ = false;
};

// SIGCHLD blocked on this thread while it lives, so that the child's end
// can be waited for with a time limit, without a descriptor.
class BlockedChildSignal {
 public:
  BlockedChildSignal() {
    sigemptyset(&child_signal_);
    sigaddset(&child_signal_, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child_signal_, &previous_);
  }
  ~BlockedChildSignal() { Restore(); }
  BlockedChildSignal(const BlockedChildSignal&) = delete;
  BlockedChildSignal& operator=(const BlockedChildSignal&) = delete;

  // The mask as it was: in the child, so that the library meets the usual one.
  void Restore() const { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  // Returns when a child has ended, a signal came, or after timeout.
  void WaitAtMost(std::chrono::nanoseconds timeout) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((timeout - seconds).count())};
    sigtimedwait(&child_signal_, nullptr, &wait);
  }

 private:
  sigset_t child_signal_;
  sigset_t previous_;
};

// What the child does: it never returns. Its standard output and error go
// to output (the run's report never gets what the library prints), using
// no descriptor beyond those the parent has.
[[noreturn]] void RunTrial(const std::string& path, LibraryExercise exercise,
                           const std::string& folder, int output, pid_t parent,
                           const BlockedChildSignal& blocked) {
  blocked.Restore();
  // Killed with the run, should the run be killed while it waits.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(kTrialOrphaned);
  dup2(output, STDOUT_FILENO);
  dup2(output, STDERR_FILENO);
  close(output);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    if (error != nullptr) (void)!write(STDERR_FILENO, error, std::strlen(error));
    _exit(kTrialRefused);
  }
  if (exercise != nullptr) {
    exercise([handle](const char* name) { return dlsym(handle, name); }, folder);
  }
  // Unloaded too: the program unloads it after each archive, and a damaged
  // library can crash there as well.
  dlclose(handle);
  _exit(kTrialPassed);
}

enum class ChildEnd { kEnded, kTimedOut, kLost };

// Waits for the child's end, at most kTrialTimeLimit; past it, kills it.
ChildEnd AwaitChild(pid_t child, const BlockedChildSignal& blocked, int& status, int& error) {
  const auto deadline = std::chrono::steady_clock::now() + kTrialTimeLimit;
  for (;;) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return ChildEnd::kEnded;
    if (ended < 0 && errno != EINTR) {
      error = errno;
      return ChildEnd::kLost;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return ChildEnd::kTimedOut;
    }
    blocked.WaitAtMost(std::min<std::chrono::nanoseconds>(left, kWaitSlice));
  }
}

// What the child wrote, up to the first NUL of its zero-filled output.
std::string WhatTheChildSaid(int output) {
  std::string said(static_cast<size_t>(kTrialOutputLimit), '\0');
  const ssize_t got = pread(output, said.data(), said.size(), 0);
  said.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return said.substr(0, said.find('\0'));
}

}  // namespace

std::string TrialLoad(const std::string& path, LibraryExercise exercise) {
  std::string why;
  std::unique_ptr<TrialFolder> folder;
  if (exercise != nullptr) {
    folder = TrialFolder::Make(why);
    if (!folder) return CannotTry(path, "pas de dossier", why);
  }
  // A file in memory, not a pipe: one descriptor, and nothing to drain
  // while the child runs. Its size is sealed, so a library that prints
  // without end fills no memory.
  const FileDescriptor output(memfd_create("coffrelis-trial", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (output.get() < 0) {
    return CannotTry(path, "pas de descripteur", SystemReason("memfd_create", errno));
  }
  if (ftruncate(output.get(), kTrialOutputLimit) == 0) {
    fcntl(output.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  }
  const BlockedChildSignal blocked;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return CannotTry(path, "pas de processus", SystemReason("fork", errno));
  if (child == 0) {
    RunTrial(path, exercise, folder ? folder->Path() : std::string(), output.get(), parent,
             blocked);
  }
  int status = 0;
  int error = 0;
  const ChildEnd end = AwaitChild(child, blocked, status, error);
  const std::string line = FirstLine(WhatTheChildSaid(output.get()));
  const std::string said = line.empty() ? std::string() : " (" + line + ")";
  switch (end) {
    case ChildEnd::kLost:
      return path + " : fin du chargement d'essai inconnue (" + SystemReason("waitpid", error) +
             ")";
    case ChildEnd::kTimedOut:
      return path + " : chargement d'essai arr" E_CIRCUMFLEX "t" E_ACUTE " au bout de " +
             std::to_string(kTrialTimeLimit.count()) + " s" + said;
    case ChildEnd::kEnded:
      break;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kTrialPassed) return std::string();
  if (WIFEXITED(status) && WEXITSTATUS(status) == kTrialRefused && !line.empty()) {
    return line;  // the loader's own reason, as dlerror gives it
  }
  if (WIFSIGNALED(status)) {
    return path + " : chargement d'essai arr" E_CIRCUMFLEX "t" E_ACUTE " par le signal " +
           std::to_string(WTERMSIG(status)) + said;
  }
  return path + " : chargement d'essai en " E_ACUTE "chec (code " +
         std::to_string(WEXITSTATUS(status)) + ")" + said;
}

}  // namespace coffrelis::platform
