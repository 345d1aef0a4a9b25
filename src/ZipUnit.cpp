#include "ZipUnit.h"

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "Shared.h"
#include "platform/Platform.h"
#include "rules/ConsoleCharset.h"
#include "rules/PathRules.h"
#include "rules/ProgressLine.h"
#include "rules/RunSummary.h"

namespace coffrelis {

std::unique_ptr<TBidonClass> Holder;

namespace {

// The file ArchiveOneFile last archived, as it was before it was archived:
// DeleteSource deletes it only if it is still that file, unchanged.
// It is held meanwhile, so that its identity cannot change (see StampedFile).
std::unique_ptr<platform::StampedFile> archived_file;

// What became of the run's files, for its summary.
RunCounts run_counts;

// The first error the engine reported while the file at hand was archived,
// or else its first notice: why it was not, said again on standard error
// with the file's name.
std::string engine_error;
std::string engine_notice;

// Shows a person at a terminal how a long file is coming along. It goes to
// standard error, so standard output stays exactly the run's report.
void ShowProgress(const std::string& file, uint64_t done, uint64_t total, bool finished) {
  static ProgressLine line;
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::string bytes = line.Update(NameOf(file, kNativePaths), done, total, finished, now);
  if (!bytes.empty()) platform::WriteStderr(bytes);
}

}  // namespace

TBidonClass::TBidonClass() : Archiver(std::make_unique<TZipMaster>()) {
  Archiver->Verbose = false;
  Archiver->Trace = false;
  Archiver->AddCompLevel = 9;
  Archiver->AddOptions = {};
  // The component does no extraction, so it has no extraction options to clear.
  Archiver->Unattended = true;
  Archiver->SetMinZipDllVers(170);  // below the component's floor: the minimum stays 172
  if (const platform::HeldFile* job = JobFile()) Archiver->RootOnlyFiles = {job};
  Archiver->OnMessage = [this](TZipMaster* Sender, int32_t ErrCode, const std::string& Message) {
    HandleEngineMessage(Sender, ErrCode, Message);
  };
  if (platform::StderrIsTerminal()) {
    Archiver->OnProgress = [](TZipMaster*, const std::string& FileName, uint64_t Done,
                              uint64_t Total,
                              bool Finished) { ShowProgress(FileName, Done, Total, Finished); };
  }
  EngineVersion = Archiver->ProbeEngine();
  // An engine newer than required is loaded again by each AddFiles; one at
  // the minimum or below stays as the probe left it.
  if (EngineVersion > Archiver->MinZipDllVers()) Archiver->ReleaseEngine();
}

TBidonClass::~TBidonClass() { Archiver->ReleaseEngine(); }

void TBidonClass::HandleEngineMessage(TZipMaster* /*Sender*/, int32_t ErrCode,
                                      const std::string& Message) {
  if (ErrCode != 0) {
    WriteLine("Error : Code = " + std::to_string(ErrCode) + " - Message = " + Message + " ");
    if (engine_error.empty()) engine_error = "code " + std::to_string(ErrCode) + " : " + Message;
  } else {
    WriteLine("Message : " + Message + " ");
    if (engine_notice.empty()) engine_notice = Message;
  }
}

void ZipUnitStartup() { Holder = std::make_unique<TBidonClass>(); }

void ZipUnitShutdown() { Holder.reset(); }

void ScanExtension(const std::string& Folder, const std::string& Extension) {
  const std::string folder = WithTrailingDelimiter(Folder);
  // What a killed run left behind goes first, so that no scan meets it;
  // should that fail for want of memory, the next scan sweeps again.
  try {
    platform::RemoveAbandonedPendingArchives(folder);
  } catch (const std::exception&) {
  }
  // Every match is listed before the first archive is made, so the archives
  // this scan writes are never met by it and the scan always ends.
  const std::vector<std::string> names = platform::FindEntries(folder, "*." + Extension);
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    // A file given up for want of memory keeps its source; the next may
    // find some. It is said on standard error, which needs none.
    try {
      const std::string path = folder + name;
      if (ArchiveOneFile(path) && JobConfig.DeleteSources) DeleteSource(path);
    } catch (const std::exception& failure) {
      archived_file.reset();
      ReportGivenUp("fichier non trait" E_ACUTE " : ", name, failure);
    }
  }
}

bool ArchiveOneFile(const std::string& FileName) {
  std::string candidate = ReplaceExtension(FileName, ".zip");
  for (int n = 1; platform::IsExistingFile(candidate); ++n) {
    candidate = ReplaceExtension(FileName, " (" + std::to_string(n) + ").zip");
  }
  WriteLine("Traitement de " + FileName + " zipp" E_ACUTE " dans " + candidate);
  TZipMaster& archiver = *Holder->Archiver;
  archiver.ZipFileName = candidate;
  archiver.FSpecArgs.clear();
  archiver.FSpecArgs.push_back(FileName);
  std::unique_ptr<platform::StampedFile> before = platform::StampedFile::Take(FileName);
  engine_error.clear();
  engine_notice.clear();
  archiver.AddFiles();
  const bool archived = archiver.FilesAdded() == 1 && platform::IsExistingFile(candidate);
  archived_file = archived ? std::move(before) : nullptr;
  if (archived) {
    ++run_counts.archived;
  } else {
    ++run_counts.failed;
    platform::WriteStderr("Non archiv" E_ACUTE " : " + FileName + " (" +
                          (!engine_error.empty()    ? engine_error
                           : !engine_notice.empty() ? engine_notice
                                                    : "aucun fichier ajout" E_ACUTE) +
                          ")\r\n");
  }
  return archived;
}

void DeleteSource(const std::string& FileName) {
  // The tool's own files are archived like any other but stay: without its
  // engine the run could archive nothing more, and without its job file the
  // next run could not start.
  const std::string program = platform::ExecutablePath();
  const std::vector<std::string> own = {program,
                                        FolderOf(program) + platform::kEngineLibraryFileName,
                                        ReplaceExtension(program, ".ini")};
  std::string why;
  if (platform::RemoveFile(FileName, std::move(archived_file), own, &why)) {
    ++run_counts.deleted;
    return;
  }
  WriteLine("Impossible de supprimer le fichier " + FileName);
  platform::WriteStderr("Non supprim" E_ACUTE " : " + FileName + " (" + why + ")\r\n");
}

const RunCounts& FilesOfTheRun() { return run_counts; }

}  // namespace coffrelis
