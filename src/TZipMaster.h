// The archiver component: the program's side of the engine. It loads the
// engine library at run time, probes its version, and asks it for archives.
// Everything the engine reports reaches the owner through OnMessage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ZipDllApi.h"
#include "platform/Platform.h"

namespace coffrelis {

class TZipMaster;

// Sender, ErrCode (0 for a notice), Message.
using TMessageEvent =
    std::function<void(TZipMaster* Sender, int32_t ErrCode, const std::string& Message)>;

// Sender, the file being added, bytes done of it (compressed, then proved)
// and its size; Finished when the file is done.
using TProgressEvent = std::function<void(TZipMaster* Sender, const std::string& FileName,
                                          uint64_t Done, uint64_t Total, bool Finished)>;

// What AddFiles may be asked to do beyond the plain case. This component
// carries out AddHiddenFiles; it refuses a request with any other.
enum class AddOptsEnum {
  AddDirNames,
  AddRecurseDirs,
  AddMove,
  AddFreshen,
  AddUpdate,
  AddZipTime,
  AddForceDOS,
  AddHiddenFiles,
  AddArchiveOnly,
  AddResetArchive,
  AddEncrypt,
  AddSeparateDirs,
  AddVolume,
  AddFromDate,
  AddSafe,
  AddDiskSpan,
  AddDiskSpanErase,
};

class TZipMaster {
 public:
  // The lowest engine version this component works with.
  static constexpr int32_t kEngineVersionFloor = 172;

  TZipMaster();
  ~TZipMaster();
  TZipMaster(const TZipMaster&) = delete;
  TZipMaster& operator=(const TZipMaster&) = delete;

  bool Verbose = false;
  bool Trace = false;  // this component has no trace reports
  int32_t AddCompLevel = 9;
  std::set<AddOptsEnum> AddOptions;
  bool Unattended = true;  // this component never shows a dialog
  TMessageEvent OnMessage;
  TProgressEvent OnProgress;  // called from inside AddFiles, on the caller's thread
  std::string ZipFileName;
  std::vector<std::string> FSpecArgs;
  // Suffixes (without the dot, letter case ignored) of files stored as they are.
  std::vector<std::string> AddStoreSuffixes = {"gif", "png", "z",   "zip",  "zoo", "arc",
                                               "lzh", "arj", "taz", "tgz",  "lha", "rar",
                                               "ace", "cab", "gz",  "gzip", "jar"};
  // Folder of the engine library; empty: beside the executable, then the
  // system's library search.
  std::string DLLDirectory;
  // Files that say what the engine will be asked to do (the job file), held
  // by the owner for as long as the component: run as root, the engine is
  // loaded only while they, the library and the program's folder are root's
  // alone (platform::WhyRootMustNotTrust).
  std::vector<const platform::HeldFile*> RootOnlyFiles;

  int32_t MinZipDllVers() const { return min_zip_dll_vers_; }
  // A request below the floor is ignored.
  void SetMinZipDllVers(int32_t version);

  // Loads the engine and returns its version; 0, with the engine unloaded,
  // when it cannot be loaded, lacks an entry point or reports version 0.
  int32_t ProbeEngine();
  // Unloads the engine; harmless when it is not loaded.
  void ReleaseEngine();
  // Writes the archive ZipFileName holding FSpecArgs, synchronously. Loads
  // the engine when needed and unloads it again after.
  void AddFiles();
  // How many files the last AddFiles put into the archive.
  int32_t FilesAdded() const { return files_added_; }

  // A text the engine gave in its request's encoding, as the program's text.
  std::string TextFromEngine(const char* text) const;

 private:
  void Report(int32_t code, const std::string& message);
  bool LoadEngine();
  // The engine library; nothing, with one line for each reason, when none
  // can be loaded.
  std::unique_ptr<platform::SharedLibrary> LoadLibraryFile(std::vector<std::string>& reasons) const;

  int32_t min_zip_dll_vers_ = kEngineVersionFloor;
  int32_t files_added_ = 0;
  // The engine at work speaks the system's narrow code page, not UTF-8.
  bool narrow_engine_ = false;
  std::unique_ptr<platform::SharedLibrary> engine_;
  decltype(&ZipDllExec) exec_ = nullptr;
  decltype(&GetZipDllVersion) get_version_ = nullptr;
};

}  // namespace coffrelis
