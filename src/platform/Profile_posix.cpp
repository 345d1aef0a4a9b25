// The configuration file, read by the rules of rules/IniReader.h from the
// file held, whatever its name leads to by then.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/FileHandles_posix.h"
#include "rules/IniReader.h"

namespace coffrelis::platform {

namespace {

std::optional<std::string> ReadWholeFile(const HeldFile& file) {
  // The held file itself, opened again to be read through its descriptor's
  // own name; non-blocking, so that a pipe in the file's place cannot stall
  // the run.
  const std::string itself = "/proc/self/fd/" + std::to_string(file.Handle());
  FileDescriptor fd(open(itself.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info;
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

bool ProfileSectionHasKeys(const HeldFile& ini, const std::string& section) {
  return FindSection(ParseIni(ReadWholeFile(ini).value_or("")), section) != nullptr;
}

std::string ProfileString(const HeldFile& ini, const std::string& section, const std::string& key) {
  const std::vector<IniSection> sections = ParseIni(ReadWholeFile(ini).value_or(""));
  const IniSection* found = FindSection(sections, section);
  return found == nullptr ? std::string() : FindValue(*found, key).value_or("");
}

}  // namespace coffrelis::platform
