// Loading the engine library, after checking that it is one.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/FileHandles_posix.h"
#include "platform/Trial_posix.h"
#include "rules/ConsoleCharset.h"
#include "rules/ElfImage.h"

namespace coffrelis::platform {

namespace {

// Up to size bytes of the file at offset, fewer where it ends or cannot be
// read further.
std::string ReadAt(int fd, uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Opens a file only to read it: never waits on a FIFO, never takes a terminal.
int OpenToRead(const char* path) {
  return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// The size of the file open at fd, when it is a regular file.
std::optional<uint64_t> RegularFileSize(const FileDescriptor& fd) {
  struct stat info;
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

// The ELF header of the running program's own file, read at the first check
// and kept for the run (the file of a running program cannot be written
// to); read again at the next check while it cannot be read, and libraries
// are then not checked. Like the trusted library below, for the one thread
// that loads libraries.
const std::string* ProgramElfHeader() {
  static std::optional<std::string> header;
  if (!header) {
    const FileDescriptor fd(OpenToRead("/proc/self/exe"));
    if (RegularFileSize(fd)) header = ReadAt(fd.get(), 0, kElfHeaderSize);
  }
  return header ? &*header : nullptr;
}

// Why the file at path is no library for this program, or empty when it may
// be handed to the loader (which also says why, for what it cannot find).
// Only the headers the check needs are read.
std::string DamagedLibraryReason(const std::string& path) {
  const std::string* program_header = ProgramElfHeader();
  const FileDescriptor fd(OpenToRead(path.c_str()));
  const std::optional<uint64_t> size = RegularFileSize(fd);
  if (!size || program_header == nullptr) return std::string();
  const auto read = [&fd](uint64_t offset, size_t length) {
    return ReadAt(fd.get(), offset, length);
  };
  switch (CheckElfFile(read, *size, *program_header)) {
    case ElfVerdict::kWhole:
      return std::string();
    case ElfVerdict::kNotElf:
      return path + " : pas une biblioth" E_GRAVE "que ELF";
    case ElfVerdict::kOtherArchitecture:
      return path + " : biblioth" E_GRAVE "que d'une autre architecture";
    case ElfVerdict::kNotSharedObject:
      return path + " : pas une biblioth" E_GRAVE "que partag" E_ACUTE "e";
    case ElfVerdict::kTruncated:
    case ElfVerdict::kDamaged:
      break;
  }
  return path + " : fichier tronqu" E_ACUTE " ou endommag" E_ACUTE;
}

// The file a path leads to and its times: a library loaded well once in a
// child is not tried again while its stamp stays the same.
struct LibraryIdentity {
  std::string path;
  FileStamp stamp;
  bool operator==(const LibraryIdentity&) const = default;
};

std::optional<LibraryIdentity> IdentityOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return LibraryIdentity{path, StampFrom(info)};
}

// The library last loaded well in a child, as it was then.
std::optional<LibraryIdentity> trusted_library;

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& path, std::string& reason,
                                                   LibraryExercise exercise) {
  // A bare name is the loader's to look for; a path is checked first, and
  // tried in a child process unless that very file was tried already.
  const bool bare_name = path.find('/') == std::string::npos;
  const std::optional<LibraryIdentity> identity = bare_name ? std::nullopt : IdentityOf(path);
  if (!bare_name) {
    reason = DamagedLibraryReason(path);
    if (!reason.empty()) return nullptr;
  }
  if (!identity || !(identity == trusted_library)) {
    reason = TrialLoad(path, exercise);
    if (!reason.empty()) return nullptr;
    // Trusted only if it is still the file that was tried.
    if (identity && IdentityOf(path) == identity) trusted_library = identity;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    reason = error != nullptr ? error : path;
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::~SharedLibrary() { dlclose(handle_); }

void* SharedLibrary::Symbol(const char* name) const { return dlsym(handle_, name); }

const char kEngineLibraryFileName[] = "libzipdll.so";

std::vector<std::string> EngineLibraryCandidates(const std::string& executable_folder) {
  // The bare name goes through the dynamic loader's search (LD_LIBRARY_PATH,
  // the system's library folders), which does not include the current folder.
  return {executable_folder + kEngineLibraryFileName, kEngineLibraryFileName};
}

}  // namespace coffrelis::platform
