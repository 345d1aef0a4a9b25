// Standard output and standard error.
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/Platform.h"

namespace coffrelis::platform {

namespace {

// 0 once every byte is written; otherwise the error that stopped the write.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

// Output its reader has left (a pipe into `head`: EPIPE) or that was closed
// from the start (`>&-`, then held by a read-only /dev/null: EBADF) is lost
// by the caller's own choice, and not said.
bool LostByChoice(int error) { return error == EPIPE || error == EBADF; }

std::atomic<bool> loss_said{false};

// Said once a run, on standard error, without allocating: the report may be
// lost because memory ran out.
void SayReportLost(int error) {
  if (loss_said.exchange(true)) return;
  char buffer[256];
  const char* reason = strerror_r(error, buffer, sizeof buffer);
  WriteAll(STDERR_FILENO, "Sortie standard : écriture impossible, compte rendu incomplet (");
  WriteAll(STDERR_FILENO, reason);
  WriteAll(STDERR_FILENO, ")\r\n");
}

}  // namespace

void WriteStdout(std::string_view bytes) {
  const int error = WriteAll(STDOUT_FILENO, bytes);
  if (error != 0 && !LostByChoice(error)) SayReportLost(error);
}

// A closed descriptor also counts as no terminal.
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void WriteStderr(std::string_view bytes) { WriteAll(STDERR_FILENO, bytes); }

}  // namespace coffrelis::platform
