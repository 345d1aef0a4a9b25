// Loading the engine library, after checking that it is one.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/FileHandles_posix.h"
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

// What a trial load in a child process said: nothing when the library
// loaded there (and its probe function, when given, returned); otherwise why
// not, on one line.
struct TrialOutcome {
  bool ran = false;  // false: no child to be had, nothing is known
  std::string refusal;
};

// The child's exit status when the loader refused the library cleanly; its
// reason is then what the child wrote.
constexpr int kTrialRefused = 3;

// The first line of text, without its line break, or the whole of it.
std::string FirstLine(const std::string& text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// Loads the library in a child process, calls probe there, unloads it and
// ends the child. A library damaged in a way the header check cannot see (a program
// header or a dynamic entry gone wrong) can make the loader crash or end
// the process it runs in: here it ends only the child.
TrialOutcome TrialLoad(const std::string& path, const char* probe) {
  TrialOutcome outcome;
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return outcome;
  FileDescriptor reading(pipe_ends[0]);
  FileDescriptor writing(pipe_ends[1]);
  const pid_t child = fork();
  if (child < 0) return outcome;
  if (child == 0) {
    // What the loader says goes to the parent, never to the run's report.
    dup2(writing.get(), STDOUT_FILENO);
    dup2(writing.get(), STDERR_FILENO);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = dlerror();
      if (error != nullptr) (void)!write(STDERR_FILENO, error, std::strlen(error));
      _exit(kTrialRefused);
    }
    using Probe = int32_t (*)();
    if (probe != nullptr) {
      if (const auto function = reinterpret_cast<Probe>(dlsym(handle, probe))) function();
    }
    // Unloaded too: the program unloads it after each archive, and a
    // damaged library can crash there as well.
    dlclose(handle);
    _exit(0);
  }
  close(writing.release());
  std::string said;
  char buffer[1024];
  for (;;) {
    const ssize_t got = read(reading.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (said.size() < 4096) said.append(buffer, static_cast<size_t>(got));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return outcome;
  }
  outcome.ran = true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return outcome;
  const std::string line = FirstLine(said);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kTrialRefused && !line.empty()) {
    outcome.refusal = line;  // the loader's own reason, as dlerror gives it
  } else if (WIFSIGNALED(status)) {
    outcome.refusal =
        path + " : chargement d'essai arr" E_CIRCUMFLEX "t" E_ACUTE " par le signal " +
        std::to_string(WTERMSIG(status)) + (line.empty() ? std::string() : " (" + line + ")");
  } else {
    outcome.refusal =
        path + " : chargement d'essai en " E_ACUTE "chec" +
        (line.empty() ? " (code " + std::to_string(WEXITSTATUS(status)) + ")" : " (" + line + ")");
  }
  return outcome;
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
                                                   const char* probe) {
  // A bare name is the loader's to look for; a path is checked first, and
  // tried in a child process unless that very file was tried already.
  const bool bare_name = path.find('/') == std::string::npos;
  const std::optional<LibraryIdentity> identity = bare_name ? std::nullopt : IdentityOf(path);
  if (!bare_name) {
    reason = DamagedLibraryReason(path);
    if (!reason.empty()) return nullptr;
  }
  if (!identity || !(identity == trusted_library)) {
    const TrialOutcome trial = TrialLoad(path, probe);
    if (!trial.refusal.empty()) {
      reason = trial.refusal;
      return nullptr;
    }
    // Trusted only if it is still the file that was tried.
    if (trial.ran && identity && IdentityOf(path) == identity) trusted_library = identity;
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
