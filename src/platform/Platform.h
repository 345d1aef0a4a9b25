// The program's one window on the operating system. Everything above this
// interface is portable. Its texts are UTF-8: on Windows paths too, the wide
// names the system holds (rules/WideText.h); on Linux a name is the bytes the
// file system holds. It is implemented one concern a file, side by side
// for each platform: Deleting_posix.cpp and Deleting_win32.cpp, and so on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coffrelis::platform {

// Process set-up before anything else runs: the user's locale for collation
// and character classes; a closed standard output must not kill the process;
// the end of a child process is the program's to wait for.
void Initialize();

// The arguments after the program's name, as the program's text (UTF-8 on
// Windows, from the wide command line; elsewhere as they are).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The running executable's own full path.
std::string ExecutablePath();

// True when an entry of that name exists and is not a folder.
bool IsExistingFile(const std::string& path);

// A file opened once, its links followed, without reading it, and held
// until destroyed: what a run checks of it and then reads or loads is this
// very file, whatever its name leads to meanwhile. On Windows only its name
// is kept, and opened again by each use.
class HeldFile {
 public:
  // Nothing when it cannot be opened (on Linux errno says why).
  static std::unique_ptr<HeldFile> Open(const std::string& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // The name it was opened by.
  const std::string& Path() const { return path_; }
  // The descriptor that holds it (Linux); -1 on Windows.
  intptr_t Handle() const { return handle_; }

 private:
  HeldFile(const std::string& path, intptr_t handle) : path_(path), handle_(handle) {}
  std::string path_;
  intptr_t handle_;
};

// The configuration file's reader: Windows' profile-string reader
// (GetPrivateProfileStringA); elsewhere the rules of rules/IniReader.h, on
// the held file itself.
// True when the file has a section of that name holding a key.
bool ProfileSectionHasKeys(const HeldFile& ini, const std::string& section);
// The value of key in that section, read through a buffer of kIniValueLimit
// + 1 bytes (rules/IniReader.h); empty when there is none.
std::string ProfileString(const HeldFile& ini, const std::string& section, const std::string& key);

// Names of every entry of folder (files, folders, hidden entries, "." and
// ".." alike) that match name_pattern with Windows' wildcard rules, in the
// order the folder lists them. Empty when the folder cannot be read.
std::vector<std::string> FindEntries(const std::string& folder, const std::string& name_pattern);

// Which file a path names (a link's target) and the state of its content:
// two stamps are equal only when nothing has been written to or put in
// place of the file between them.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;  // also moves when the time is set back by hand
  bool operator==(const FileStamp&) const = default;
};

// A file stamped, and on Linux held until destroyed: held, it keeps its
// identity. Some file systems make up inode numbers (FUSE mounts such as
// exfat-fuse) and give a file a new one each time the system, having
// forgotten it, meets it again; a file held open is not forgotten.
class StampedFile {
 public:
  // The file at path (a link's target); nothing when it cannot be had.
  static std::unique_ptr<StampedFile> Take(const std::string& path);
  ~StampedFile();
  StampedFile(const StampedFile&) = delete;
  StampedFile& operator=(const StampedFile&) = delete;

  const FileStamp& Stamp() const { return stamp_; }

 private:
  StampedFile(const FileStamp& stamp, intptr_t handle) : stamp_(stamp), handle_(handle) {}
  FileStamp stamp_;
  intptr_t handle_;  // the descriptor that holds it (Linux)
};

// Deletes a file; false when the system refuses, as it refuses a read-only
// file, a folder, the running program or a file another program has open
// (on Linux too, as far as the file system tells), never the file the
// program's own output goes to, and when the name no longer leads to the
// file stamped, unchanged. Nor is the file any of the paths in kept leads
// to, under whichever of its names (the tool's own files). The file is let
// go of either way. On Linux the entry removed is the one checked: moved
// aside first, checked there, and put back when it is another file. why,
// when given, receives the reason of a refusal, in a few words.
// (Not named DeleteFile: Windows' headers make that a macro.)
bool RemoveFile(const std::string& path, std::unique_ptr<StampedFile> archived,
                const std::vector<std::string>& kept, std::string* why = nullptr);

// Removes what killed runs of the engine left in folder: pending archives
// and claims (rules/PendingName.h). Only files that everything proves to be
// such leftovers go: the name, the content only the engine writes, a file
// no running writer holds (and, on POSIX systems, a single link owned by the
// running user); anything else stays, unreported. Quietly: whatever fails
// to go is left as it is. On Linux, sources that a killed run had moved
// aside to delete them are put back first (RemoveFile).
void RemoveAbandonedPendingArchives(const std::string& folder);

// Compares two texts under the user's locale, ignoring letter case.
int CompareTextIgnoreCase(const std::string& a, const std::string& b);

// Writes text to standard output at once: on Windows in Windows-1252 bytes,
// a '?' for each character the code page cannot spell; elsewhere as it is.
// The run's work does not depend on anyone reading it: a failure is said
// once a run on standard error, with its reason, and the run goes on; a
// reader that left (a broken pipe), or output closed from the start, is not.
void WriteStdout(std::string_view bytes);

// Text for a program that takes the system's narrow code page, not UTF-8 (an
// engine library older than UTF-8 requests), and text it gave: on Windows
// the ANSI code page, where a character it cannot spell becomes '?';
// elsewhere the same text.
std::string ToNarrowCodePage(const std::string& text);
std::string FromNarrowCodePage(const std::string& text);

// True when standard error is a terminal, where a person may be watching.
bool StderrIsTerminal();

// Writes text to standard error at once, every name exact: on Windows the
// console's wide text on a console, UTF-8 in a file or a pipe; elsewhere as
// it is. Failures are ignored.
void WriteStderr(std::string_view bytes);

// What a trial load does with a library loaded in a child process (Linux):
// symbol gives the address of one of its exported functions, or null;
// folder is a folder made for the trial alone, empty, and removed after it
// whatever becomes of the child. A crash or a hang there ends the child
// alone, and the library is refused.
using LibraryExercise = void (*)(const std::function<void*(const char*)>& symbol,
                                 const std::string& folder);

// A shared library loaded into the process, unloaded when destroyed.
class SharedLibrary {
 public:
  // Loads the library at path; nothing when it cannot be loaded, with the
  // system's reason, on one line. On Linux a path (not a bare name, which is
  // the loader's to look for) is opened once, links followed, and all that
  // follows is done on that open file, never on its name again: run as
  // root, the check that no other user can change it (WhyRootMustNotTrust,
  // whose lines are added to refusals); then the check that it is a whole
  // library for this program (rules/ElfImage.h), before the loader maps
  // it; then a load in a child process first, and exercise, when given, run
  // there. A library that crashes the loader or its exercise, or does not
  // end in time, ends the child alone and is refused; so is a library that
  // cannot be tried (no process, descriptor or folder to be had), rather
  // than loaded untried. On Windows the child is the program itself,
  // started afresh (Trial_win32.cpp), and the library is held, unshared for
  // writing, from its trial until it is loaded. A file loaded well in a
  // child is not tried again until it changes.
  // Nothing is loaded while refusals holds a line (other files root may
  // not trust): reason is then left empty.
  static std::unique_ptr<SharedLibrary> Load(const std::string& path, std::string& reason,
                                             LibraryExercise exercise,
                                             std::vector<std::string>& refusals);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of an exported function, or null.
  void* Symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// Why a program run as root (Linux) must not trust the held file: one line
// for each of the file and the folders from its real location up to "/"
// that belongs to another user or may be written by others, who could then
// make root load or do what they like (rules/RootTrust.h). Each folder is
// opened from "/" down, one name at a time, without following a link, and
// the last one must hold the very file held. Empty when it may be trusted,
// and whenever the program is not run as root (Windows included).
std::vector<std::string> WhyRootMustNotTrust(const HeldFile& file);

// The same for the folders that hold the running program, where it writes
// archives and deletes files; the program's own file is root's choice.
std::vector<std::string> WhyRootMustNotTrustProgramFolder();

// The engine library's file name on this platform.
extern const char kEngineLibraryFileName[];

// Where to look for the engine library, in order: the file beside the
// executable first, then the system's own search by bare name. Never the
// current folder.
std::vector<std::string> EngineLibraryCandidates(const std::string& executable_folder);

}  // namespace coffrelis::platform
