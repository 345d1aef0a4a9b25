// The platform layer on Linux and other POSIX systems.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/Platform.h"
#include "rules/ConsoleCharset.h"
#include "rules/ElfImage.h"
#include "rules/IniReader.h"
#include "rules/PendingName.h"
#include "rules/Wildcard.h"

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

bool IsExistingFile(const std::string& path) {
  // The entry itself, as Windows sees it: a link exists even when it leads
  // nowhere, and is a folder only when it leads to one.
  struct stat entry;
  if (lstat(path.c_str(), &entry) != 0) return false;
  if (!S_ISLNK(entry.st_mode)) return !S_ISDIR(entry.st_mode);
  struct stat target;
  return stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode);
}

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

std::optional<std::string> ReadWholeFile(const std::string& path) {
  // Non-blocking open, so that a pipe in the file's place cannot stall the run.
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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

bool ProfileSectionHasKeys(const std::string& ini_path, const std::string& section) {
  return FindSection(ParseIni(ReadWholeFile(ini_path).value_or("")), section) != nullptr;
}

std::string ProfileString(const std::string& ini_path, const std::string& section,
                          const std::string& key) {
  const std::vector<IniSection> sections = ParseIni(ReadWholeFile(ini_path).value_or(""));
  const IniSection* found = FindSection(sections, section);
  return found == nullptr ? std::string() : FindValue(*found, key).value_or("");
}

std::vector<std::string> FindEntries(const std::string& folder, const std::string& name_pattern) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (WildcardMatch(name_pattern, name)) names.emplace_back(name);
  }
  return names;
}

namespace {

FileStamp StampFrom(const struct stat& info) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.inode = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<uint64_t>(info.st_size);
  stamp.modified_ns = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.changed_ns = int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
  return stamp;
}

// True when the entry is the file the program's own standard output or
// standard error writes to.
bool IsOwnOutput(const struct stat& entry) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat output;
    if (fstat(fd, &output) == 0 && output.st_dev == entry.st_dev && output.st_ino == entry.st_ino)
      return true;
  }
  return false;
}

// True when the entry is the file of the running program (under any of its
// names), which Windows refuses to delete.
bool IsRunningProgram(const struct stat& entry) {
  struct stat program;
  return stat("/proc/self/exe", &program) == 0 && program.st_dev == entry.st_dev &&
         program.st_ino == entry.st_ino;
}

}  // namespace

std::unique_ptr<StampedFile> StampedFile::Take(const std::string& path) {
  // O_PATH: held for its identity only, neither read nor kept from anyone.
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  struct stat info;
  if (fd < 0) return nullptr;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<StampedFile>(new StampedFile(StampFrom(info), fd));
}

StampedFile::~StampedFile() { close(static_cast<int>(handle_)); }

bool RemoveFile(const std::string& path, std::unique_ptr<StampedFile> archived) {
  // Whatever now holds the name must be what was archived: a file put in its
  // place, or written to, since then is not deleted. (What remains is the
  // moment between this check and the unlink, which no POSIX call closes.)
  struct stat target;
  if (!archived || stat(path.c_str(), &target) != 0 || !(StampFrom(target) == archived->Stamp()))
    return false;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || IsRunningProgram(info)) {
    return false;
  }
  // A file nobody may write to is read-only: refused, as Windows refuses it,
  // even to a user whose rights would let the folder entry go.
  if (S_ISREG(info.st_mode) && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  if (!S_ISREG(info.st_mode)) return unlink(path.c_str()) == 0;  // a link: its file stays
  // A file this run writes its own report into (a scheduler's log beside
  // the program) would lose every line after its deletion.
  if (IsOwnOutput(info)) return false;
  // Windows refuses to delete a file another program has open, as most
  // programs open files; here a write lease, which the system grants only
  // while no one else has the file open, tells the same. Held across the
  // deletion, it keeps anyone from opening the file meanwhile. Where the
  // file system grants no leases (FUSE, network file systems), or the user
  // may not take one (another user's file), the deletion goes as before.
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0 && errno == EWOULDBLOCK) return false;  // another program's lease
  if (fd.get() >= 0 && fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0 && errno == EAGAIN) return false;
  return unlink(path.c_str()) == 0;  // the lease, if taken, ends with the descriptor
}

namespace {

// True when the engine writes its archives in folder under temporary names,
// which a killed run can leave: where the file system cannot make a file
// without a name (the engine's own test, made the same way).
bool PendingNamesUsedIn(const std::string& folder) {
  const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
}

enum class Leftover { kPendingArchive, kClaim };

// Removes the file at path if everything proves it a leftover of ours: a
// regular file (not a link) with one name, owned by the running user,
// holding what only the engine writes there, and locked by no one. Its
// writer holds it locked for as long as it lives; where the file system has
// no locks, nothing can tell, and the file stays.
void RemoveIfAbandoned(const std::string& path, Leftover kind) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat held;
  if (fd.get() < 0 || fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1 ||
      held.st_uid != geteuid()) {
    return;
  }
  const std::string_view expected =
      kind == Leftover::kClaim ? ClaimMarker() : PendingArchiveStart();
  if (kind == Leftover::kClaim && held.st_size != static_cast<off_t>(expected.size())) return;
  std::string content(expected.size(), '\0');
  if (pread(fd.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()) ||
      content != expected) {
    return;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // The name may have gone to another file since it was opened: only the
  // very file looked at and locked here goes.
  struct stat named;
  if (lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    unlink(path.c_str());
  }
}

}  // namespace

void RemoveAbandonedPendingArchives(const std::string& folder) {
  if (!PendingNamesUsedIn(folder)) return;
  std::vector<std::pair<std::string, Leftover>> found;
  {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (IsPendingName(name)) {
        found.emplace_back(name, Leftover::kPendingArchive);
        continue;
      }
      // A claim lies under an archive's name, whatever it is: any regular
      // file of exactly the marker's size is looked at.
      struct stat info;
      if (name != "." && name != ".." && lstat((folder + name).c_str(), &info) == 0 &&
          S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(ClaimMarker().size())) {
        found.emplace_back(name, Leftover::kClaim);
      }
    }
  }
  for (const auto& [name, kind] : found) RemoveIfAbandoned(folder + name, kind);
}

namespace {

// The text as lower-case wide characters under the calling thread's
// character set, when it decodes.
std::optional<std::wstring> FoldedWideHere(const std::string& text) {
  std::mbstate_t state{};
  const char* source = text.c_str();
  const size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
  if (length == static_cast<size_t>(-1) || text.find('\0') != std::string::npos)
    return std::nullopt;
  std::wstring wide(length, L'\0');
  source = text.c_str();
  state = std::mbstate_t{};
  std::mbsrtowcs(wide.data(), &source, length, &state);
  for (wchar_t& c : wide) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
  return wide;
}

struct FreeLocale {
  void operator()(locale_t locale) const { freelocale(locale); }
};
using Locale = std::unique_ptr<std::remove_pointer_t<locale_t>, FreeLocale>;

// The character set of the collation: LC_COLLATE may be set alone
// (LC_COLLATE=fr_FR.UTF-8, LC_CTYPE left to C), and its weights are for
// the characters of its own set. Null when it cannot be loaded.
locale_t CollationCharacters() {
  static const Locale characters(
      newlocale(LC_CTYPE_MASK, std::setlocale(LC_COLLATE, nullptr), locale_t{}));
  return characters.get();
}

// The text as lower-case wide characters under LC_CTYPE, or else under the
// collation's own character set, when it decodes in either. A text's form
// depends on the text alone, so the order stays one order.
std::optional<std::wstring> FoldedWide(const std::string& text) {
  if (std::optional<std::wstring> wide = FoldedWideHere(text)) return wide;
  const locale_t characters = CollationCharacters();
  if (characters == locale_t{}) return std::nullopt;
  struct Using {
    const locale_t previous;
    ~Using() { uselocale(previous); }
  } using_characters{uselocale(characters)};
  return FoldedWideHere(text);
}

}  // namespace

int CompareTextIgnoreCase(const std::string& a, const std::string& b) {
  const std::optional<std::wstring> wa = FoldedWide(a);
  const std::optional<std::wstring> wb = FoldedWide(b);
  if (wa && wb) return std::wcscoll(wa->c_str(), wb->c_str());
  // Every text that decodes comes before every text that does not: mixing
  // the two orders between such texts would make the order go round in a
  // circle, and sorting could then keep two equal items apart.
  if (wa.has_value() != wb.has_value()) return wa ? -1 : 1;
  // Bytes that do not decode in the user's character set: compare them as
  // bytes, ASCII letters folded.
  std::string fa = a, fb = b;
  for (std::string* s : {&fa, &fb}) {
    for (char& c : *s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return fa.compare(fb);
}

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void WriteStdout(std::string_view bytes) { WriteAll(STDOUT_FILENO, bytes); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void WriteStderr(std::string_view bytes) { WriteAll(STDERR_FILENO, bytes); }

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
