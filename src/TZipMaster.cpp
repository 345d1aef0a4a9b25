#include "TZipMaster.h"

#include <fstream>

#include "rules/PathRules.h"

namespace coffrelis {

namespace {

constexpr char kLibraryNotFound[] = "ZIPDLL.DLL : librairie introuvable!";
// Called by the trial load too (ExerciseEngine): a library whose version
// cannot be asked without a crash is no engine.
constexpr char kVersionFunction[] = "GetZipDllVersion";

// The engine's reports arrive through this C callback; context is the component.
// Nothing the owner's handler throws may go back into the engine, through
// its C interface: a report that cannot be handled (no memory left to print
// it) is lost, and the engine carries on with its work.
void ForwardReport(void* context, int32_t code, const char* message) noexcept {
  auto* component = static_cast<TZipMaster*>(context);
  try {
    if (component->OnMessage) {
      component->OnMessage(component, code, component->TextFromEngine(message ? message : ""));
    }
  } catch (...) {
  }
}

// The same for the progress of a file, which matters even less.
void ForwardProgress(void* context, const char* file, uint64_t done, uint64_t total,
                     int32_t finished) noexcept {
  auto* component = static_cast<TZipMaster*>(context);
  try {
    if (component->OnProgress) {
      component->OnProgress(component, component->TextFromEngine(file ? file : ""), done, total,
                            finished != 0);
    }
  } catch (...) {
  }
}

std::vector<const char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  for (const std::string& t : texts) pointers.push_back(t.c_str());
  return pointers;
}

// Adds a line unless it is there already: a folder that holds several of
// the files checked is named once.
void AddOnce(std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& known : lines) {
    if (known == line) return;
  }
  lines.push_back(line);
}

std::vector<std::string> NarrowTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> narrow;
  for (const std::string& t : texts) narrow.push_back(platform::ToNarrowCodePage(t));
  return narrow;
}

// Some KiB of text with matches near and far and literals between them:
// enough for the compressor to build real blocks.
std::string TrialSampleText() {
  std::string text;
  uint32_t state = 1;
  while (text.size() < 16384) {
    state = state * 1103515245u + 12345u;
    text += "ligne " + std::to_string(state >> 16) + " de l'archive d'essai\n";
  }
  return text;
}

void IgnoreReport(void*, int32_t, const char*) noexcept {}

// The trial load's work, in a child process: the engine's version asked,
// then, from an engine that speaks this component's requests, one archive of
// a small file made in the trial's own folder, as AddFiles asks for one.
// Damage that only the compressing code meets then ends the child, not the
// run. What the engine reports here is of no use: only its crash counts.
void ExerciseEngine(const std::function<void*(const char*)>& symbol, const std::string& folder) {
  const auto get_version = reinterpret_cast<decltype(&GetZipDllVersion)>(symbol(kVersionFunction));
  const auto exec = reinterpret_cast<decltype(&ZipDllExec)>(symbol("ZipDllExec"));
  if (get_version == nullptr) return;
  const int32_t version = get_version();
  if (exec == nullptr || version < TZipMaster::kEngineVersionFloor) return;
  const std::string sample = WithTrailingDelimiter(folder) + "essai.txt";
  const std::string archive = WithTrailingDelimiter(folder) + "essai.zip";
  std::ofstream(sample, std::ios::binary) << TrialSampleText();
  const char* files[] = {sample.c_str()};
  ZipDllRequest request{};
  request.struct_size = sizeof request;
  request.archive_path = archive.c_str();
  request.files = files;
  request.file_count = 1;
  request.level = 9;
  if (version >= ZIPDLL_UTF8_VERSION) request.options = ZIPDLL_OPT_UTF8_NAMES;
  request.report = &IgnoreReport;
  exec(&request);
}

}  // namespace

TZipMaster::TZipMaster() = default;

TZipMaster::~TZipMaster() { ReleaseEngine(); }

void TZipMaster::SetMinZipDllVers(int32_t version) {
  if (version >= kEngineVersionFloor) min_zip_dll_vers_ = version;
}

std::string TZipMaster::TextFromEngine(const char* text) const {
  return narrow_engine_ ? platform::FromNarrowCodePage(text) : std::string(text);
}

void TZipMaster::Report(int32_t code, const std::string& message) {
  if (OnMessage) OnMessage(this, code, message);
}

std::unique_ptr<platform::SharedLibrary> TZipMaster::LoadLibraryFile(
    std::vector<std::string>& reasons) const {
  // A library, a job or a folder that another user may change must not be
  // used by root: that user would then act as root. Every one of them is
  // named, for the administrator to mend them all at once.
  std::vector<std::string> others = platform::WhyRootMustNotTrustProgramFolder();
  for (const platform::HeldFile* file : RootOnlyFiles) {
    for (const std::string& line : platform::WhyRootMustNotTrust(*file)) AddOnce(others, line);
  }
  std::vector<std::string> refusals = others;
  std::string reason;
  const auto refused_or = [&refusals](const std::string& why) {
    return refusals.empty() ? std::vector<std::string>{why} : refusals;
  };
  if (!DLLDirectory.empty()) {
    const std::string path = WithTrailingDelimiter(DLLDirectory) + platform::kEngineLibraryFileName;
    std::vector<std::string> library_refusals = others;
    auto library = platform::SharedLibrary::Load(path, reason, &ExerciseEngine, library_refusals);
    for (const std::string& line : library_refusals) AddOnce(refusals, line);
    reasons = refused_or(reason);
    return library;
  }
  // The reason that tells is that of the library beside the program when
  // there is one; otherwise the system search's. A library beside the
  // program that root may not trust is passed over for the system's own.
  bool found_beside = false;
  for (const std::string& candidate :
       platform::EngineLibraryCandidates(FolderOf(platform::ExecutablePath()))) {
    std::string why;
    std::vector<std::string> library_refusals = others;
    if (auto library =
            platform::SharedLibrary::Load(candidate, why, &ExerciseEngine, library_refusals)) {
      return library;
    }
    for (const std::string& line : library_refusals) AddOnce(refusals, line);
    if (!found_beside) reason = why;
    found_beside =
        found_beside || (!FolderOf(candidate).empty() && platform::IsExistingFile(candidate));
    if (!others.empty()) break;  // nothing may be loaded, the library beside named
  }
  reasons = refused_or(reason);
  return nullptr;
}

bool TZipMaster::LoadEngine() {
  if (engine_) return true;
  std::vector<std::string> reasons;
  engine_ = LoadLibraryFile(reasons);
  if (!engine_) {
    // Standard output says what the run's report says; why the system
    // could not load the library goes to standard error, for the
    // administrator who reads the scheduler's log, one line each.
    for (const std::string& reason : reasons) {
      platform::WriteStderr("ZIPDLL.DLL : " + reason + "\r\n");
    }
    Report(ZIPDLL_NOTICE, kLibraryNotFound);
    return false;
  }
  exec_ = reinterpret_cast<decltype(exec_)>(engine_->Symbol("ZipDllExec"));
  get_version_ = reinterpret_cast<decltype(get_version_)>(engine_->Symbol(kVersionFunction));
  if (!exec_) Report(ZIPDLL_NOTICE, "ZipDllExec : fonction introuvable dans ZIPDLL.DLL!");
  if (!get_version_)
    Report(ZIPDLL_NOTICE, "GetZipDllVersion : fonction introuvable dans ZIPDLL.DLL!");
  if (!exec_ || !get_version_) {
    ReleaseEngine();
    return false;
  }
  return true;
}

void TZipMaster::ReleaseEngine() {
  exec_ = nullptr;
  get_version_ = nullptr;
  engine_.reset();
}

int32_t TZipMaster::ProbeEngine() {
  const int32_t version = LoadEngine() ? get_version_() : 0;
  if (version == 0) {
    ReleaseEngine();
    Report(ZIPDLL_NOTICE, std::string(kLibraryNotFound) + " unloaded");
  }
  return version;
}

void TZipMaster::AddFiles() {
  files_added_ = 0;
  uint32_t options = 0;
  for (AddOptsEnum option : AddOptions) {
    if (option != AddOptsEnum::AddHiddenFiles) {
      Report(ZIPDLL_ERR_REQUEST, "Option d'ajout non prise en charge : rien n'est fait");
      return;
    }
    options |= ZIPDLL_OPT_HIDDEN_FILES;
  }
  const bool loaded_here = !engine_;
  // Unloaded again on every way out, a failure's included.
  struct Unload {
    TZipMaster* component;
    bool loaded_here;
    ~Unload() {
      if (loaded_here) component->ReleaseEngine();
    }
  } unload{this, loaded_here};
  if (!LoadEngine()) return;
  // A library loaded again may not be the one probed at start-up (that one
  // gone, another found by the system's search): it must be as recent.
  const int32_t version = get_version_();
  if (loaded_here && version < min_zip_dll_vers_) {
    ReleaseEngine();
    platform::WriteStderr("ZIPDLL.DLL : version " + std::to_string(version) +
                          ", il faut minimum une version " + std::to_string(min_zip_dll_vers_) +
                          "\r\n");
    Report(ZIPDLL_NOTICE, kLibraryNotFound);
    return;
  }

  // An engine older than UTF-8 requests is given, and gives back, the
  // system's narrow texts (on Windows the ANSI code page, which spells
  // fewer names; the same texts elsewhere).
  narrow_engine_ = version < ZIPDLL_UTF8_VERSION;
  if (!narrow_engine_) options |= ZIPDLL_OPT_UTF8_NAMES;
  const std::string narrow_archive =
      narrow_engine_ ? platform::ToNarrowCodePage(ZipFileName) : std::string();
  const std::vector<std::string> narrow_files =
      narrow_engine_ ? NarrowTexts(FSpecArgs) : std::vector<std::string>();
  const std::vector<const char*> files = CStrings(narrow_engine_ ? narrow_files : FSpecArgs);
  const std::vector<const char*> suffixes = CStrings(AddStoreSuffixes);
  ZipDllRequest request{};
  request.struct_size = sizeof request;
  request.archive_path = (narrow_engine_ ? narrow_archive : ZipFileName).c_str();
  request.files = files.data();
  request.file_count = static_cast<uint32_t>(files.size());
  request.level = AddCompLevel;
  request.options = options;
  request.store_suffixes = suffixes.data();
  request.store_suffix_count = static_cast<uint32_t>(suffixes.size());
  request.verbose = Verbose ? 1 : 0;
  request.report = &ForwardReport;
  request.report_context = this;
  if (OnProgress) {
    request.progress = &ForwardProgress;
    request.progress_context = this;
  }
  files_added_ = exec_(&request);
}

}  // namespace coffrelis
