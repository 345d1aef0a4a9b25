// What a run as root may trust: only files that no other user can change,
// checked on the very descriptors the run then reads or loads.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "platform/FileHandles_posix.h"
#include "platform/Platform.h"
#include "rules/RootTrust.h"

namespace coffrelis::platform {

namespace {

// Where the open file lies, as the system names it: a path without links.
std::optional<std::string> RealLocation(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX + 1];
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(length));
}

// Adds a line to lines unless it is there already: a folder that holds
// several of the files checked is named once.
void AddOnce(std::vector<std::string>& lines, std::string line) {
  for (const std::string& known : lines) {
    if (known == line) return;
  }
  lines.push_back(std::move(line));
}

// The refusals of the folders from the open file's real location up to
// "/", the nearest first. Each folder is opened from "/" down by its name
// alone, never through a link, and checked on that descriptor; the last
// must hold the very file at fd, so that what was checked is where the
// file lies. Should anything have moved meanwhile, the file is refused.
std::vector<std::string> LocationRefusals(int fd, const struct stat& file,
                                          const std::string& given) {
  const std::optional<std::string> real = RealLocation(fd);
  const std::optional<std::vector<std::string>> names = real ? PathComponents(*real) : std::nullopt;
  const std::vector<std::string> unknown = {RootRefusal(given, kLocationUnknown)};
  if (!names || names->empty()) return unknown;
  std::vector<std::string> lines;
  auto folder = std::make_unique<FileDescriptor>(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string folder_path = "/";
  for (size_t i = 0;; ++i) {
    struct stat info;
    if (fstat(folder->get(), &info) != 0 || !S_ISDIR(info.st_mode)) return unknown;
    const std::string_view why = DistrustReason(info.st_uid, info.st_mode, TrustedKind::kFolder);
    if (!why.empty()) lines.insert(lines.begin(), RootRefusal(folder_path, why));
    const std::string& name = (*names)[i];
    if (i + 1 == names->size()) {
      struct stat entry;
      if (fstatat(folder->get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
          !SameInode(entry, file)) {
        return unknown;
      }
      return lines;
    }
    folder = std::make_unique<FileDescriptor>(
        openat(folder->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    folder_path = (folder_path.size() > 1 ? folder_path : std::string()) + "/" + name;
  }
}

}  // namespace

std::unique_ptr<HeldFile> HeldFile::Open(const std::string& path) {
  // O_PATH: opening it does nothing to it (a device, a pipe), whoever put it there.
  FileDescriptor fd(open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  std::unique_ptr<HeldFile> held(new HeldFile(path, fd.get()));
  fd.release();  // now the held file's
  return held;
}

HeldFile::~HeldFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

std::vector<std::string> WhyRootMustNotTrust(const HeldFile& file) {
  if (geteuid() != 0) return {};
  const int fd = static_cast<int>(file.Handle());
  struct stat info;
  if (fstat(fd, &info) != 0) return {RootRefusal(file.Path(), kLocationUnknown)};
  std::vector<std::string> lines;
  const std::string_view why = DistrustReason(info.st_uid, info.st_mode, TrustedKind::kFile);
  if (!why.empty()) lines.push_back(RootRefusal(file.Path(), why));
  for (std::string& line : LocationRefusals(fd, info, file.Path())) AddOnce(lines, std::move(line));
  return lines;
}

std::vector<std::string> WhyRootMustNotTrustProgramFolder() {
  if (geteuid() != 0) return {};
  const FileDescriptor program(open("/proc/self/exe", O_PATH | O_CLOEXEC));
  struct stat info;
  if (program.get() < 0 || fstat(program.get(), &info) != 0) {
    return {RootRefusal("/proc/self/exe", kLocationUnknown)};
  }
  return LocationRefusals(program.get(), info, ExecutablePath());
}

}  // namespace coffrelis::platform
