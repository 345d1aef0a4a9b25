// Loading the engine library, after checking that it is one.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileHandles_posix.h"
#include "rules/ConsoleCharset.h"
#include "rules/ElfImage.h"

namespace coffrelis::platform {

namespace {

// The first bytes of a file, up to limit, and its whole size.
bool ReadHead(const std::string& path, size_t limit, std::string& head, uint64_t& size) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info;
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  size = static_cast<uint64_t>(info.st_size);
  head.resize(limit);
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = read(fd.get(), head.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return true;
}

// Why the file at path is no library for this program, or empty when it may
// be handed to the loader (which also says why, for what it cannot find).
std::string DamagedLibraryReason(const std::string& path) {
  // Enough for the headers of any library of ours.
  constexpr size_t kHeadersLimit = 65536;
  std::string head, program;
  uint64_t size = 0, program_size = 0;
  if (!ReadHead(path, kHeadersLimit, head, size) ||
      !ReadHead("/proc/self/exe", kHeadersLimit, program, program_size)) {
    return std::string();
  }
  switch (CheckElfImage(head, size, program)) {
    case ElfVerdict::kWhole:
      return std::string();
    case ElfVerdict::kNotElf:
      return path + " : pas une biblioth" E_GRAVE "que ELF";
    case ElfVerdict::kOtherArchitecture:
      return path + " : biblioth" E_GRAVE "que d'une autre architecture";
    case ElfVerdict::kNotSharedObject:
      return path + " : pas une biblioth" E_GRAVE "que partag" E_ACUTE "e";
    case ElfVerdict::kTruncated:
      break;
  }
  return path + " : fichier tronqu" E_ACUTE " ou endommag" E_ACUTE;
}

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& path, std::string& reason) {
  // A bare name is the loader's to look for; a path is checked first.
  if (path.find('/') != std::string::npos) {
    reason = DamagedLibraryReason(path);
    if (!reason.empty()) return nullptr;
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
