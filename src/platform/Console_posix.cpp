// Standard output and standard error.
#include <unistd.h>

#include <cerrno>

#include "platform/Platform.h"

namespace coffrelis::platform {

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    // A signal came before any byte was written, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    // Any other failure drops the rest silently; callers are not told.
    if (written <= 0) return;
    // A write may be partial: if 4 of 10 bytes went, the loop continues with the last 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void WriteStdout(std::string_view bytes) { WriteAll(STDOUT_FILENO, bytes); }

// A closed descriptor also counts as no terminal.
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void WriteStderr(std::string_view bytes) { WriteAll(STDERR_FILENO, bytes); }

}  // namespace coffrelis::platform
