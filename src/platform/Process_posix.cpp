// The process itself: its set-up at start, its arguments and its own path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>

#include "platform/Platform.h"

namespace coffrelis::platform {

void Initialize() {
  // A standard descriptor closed at start (`>&-`) is held by /dev/null, read
  // only: otherwise the next file opened takes its number, and the report
  // meant for standard output would be written into it (an archive, say),
  // or that file taken for the program's own output. Writes then fail.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0 && null != fd) close(null);  // fd is taken: never expected
    }
  }
  std::setlocale(LC_COLLATE, "");
  std::setlocale(LC_CTYPE, "");
  // A broken pipe or a file-size limit must not kill the run: the write
  // fails instead, and the failure is reported.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Another program opening a source while the run holds its lease, just
  // before deleting it, makes the system send this signal, which would end
  // the run. The lease goes with the deletion anyway.
  std::signal(SIGIO, SIG_IGN);
  // A parent that ignores this signal would have the system reap the trial
  // load's child by itself (Trial_posix.cpp), and its end would be lost.
  std::signal(SIGCHLD, SIG_DFL);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace coffrelis::platform
