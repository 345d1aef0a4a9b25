// Loading the engine library, after checking that it is one.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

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

// Why the file opened as opened (a held file's own name) is no library for
// this program, or empty when it may be handed to the loader (which also
// says why, for what it cannot find). Only the headers the check needs are
// read. Its reasons name the file by path.
std::string DamagedLibraryReason(const std::string& opened, const std::string& path) {
  const std::string* program_header = ProgramElfHeader();
  const FileDescriptor fd(OpenToRead(opened.c_str()));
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

std::optional<LibraryIdentity> IdentityOf(const HeldFile& file) {
  struct stat info;
  if (fstat(static_cast<int>(file.Handle()), &info) != 0) return std::nullopt;
  return LibraryIdentity{file.Path(), StampFrom(info)};
}

// The library last loaded well in a child, as it was then.
std::optional<LibraryIdentity> trusted_library;

// The name through which the held file itself is opened again, and loaded:
// a name no one else can point elsewhere.
std::string OwnName(const HeldFile& file) {
  return "/proc/self/fd/" + std::to_string(file.Handle());
}

// The loader's text with the held file's own name given back as the path it
// was opened by, as the administrator knows it (not "/proc/self/fd/5" for
// "/proc/self/fd/57").
std::string NamedAsGiven(std::string text, const std::string& own_name, const std::string& path) {
  for (size_t at = text.find(own_name); at != std::string::npos; at = text.find(own_name, at + 1)) {
    const size_t end = at + own_name.size();
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') continue;
    text.replace(at, own_name.size(), path);
    at += path.size() - 1;
  }
  return text;
}

// Loads the library by the name given to the loader, trying it in a child
// first unless that very file (identity) was tried already. Texts name it
// by path.
std::unique_ptr<void, int (*)(void*)> LoadTried(const std::string& loader_name,
                                                const std::string& path,
                                                const std::optional<LibraryIdentity>& identity,
                                                const std::function<bool()>& unchanged,
                                                std::string& reason, LibraryExercise exercise) {
  std::unique_ptr<void, int (*)(void*)> none(nullptr, &dlclose);
  if (!identity || !(identity == trusted_library)) {
    const std::string refusal = TrialLoad(loader_name, exercise);
    if (!refusal.empty()) {
      reason = NamedAsGiven(refusal, loader_name, path);
      return none;
    }
    // Trusted only if it is still the file that was tried.
    if (identity && unchanged()) trusted_library = identity;
  }
  void* handle = dlopen(loader_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    reason = error != nullptr ? NamedAsGiven(error, loader_name, path) : path;
    return none;
  }
  return std::unique_ptr<void, int (*)(void*)>(handle, &dlclose);
}

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& path, std::string& reason,
                                                   LibraryExercise exercise,
                                                   std::vector<std::string>& refusals) {
  reason.clear();
  // A bare name is the loader's to look for, in the system's folders.
  if (path.find('/') == std::string::npos) {
    if (!refusals.empty()) return nullptr;
    auto handle = LoadTried(
        path, path, std::nullopt, [] { return false; }, reason, exercise);
    if (!handle) return nullptr;
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle.release()));
  }
  // A path is opened once: what is checked, tried and loaded next is that
  // file, through its descriptor's own name, whatever the path leads to by then.
  const std::unique_ptr<HeldFile> file = HeldFile::Open(path);
  if (!file) {
    reason =
        path + ": cannot open shared object file: " + std::strerror(errno);  // the loader's words
    return nullptr;
  }
  for (std::string& line : WhyRootMustNotTrust(*file)) refusals.push_back(std::move(line));
  if (!refusals.empty()) return nullptr;
  const std::string own_name = OwnName(*file);
  reason = DamagedLibraryReason(own_name, path);
  if (!reason.empty()) return nullptr;
  const std::optional<LibraryIdentity> identity = IdentityOf(*file);
  auto handle = LoadTried(
      own_name, path, identity, [&] { return IdentityOf(*file) == identity; }, reason, exercise);
  if (!handle) return nullptr;
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle.release()));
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
