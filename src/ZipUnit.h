// The archiving module: owns the archiver component for the whole run,
// prints the engine's reports, and archives the files of one extension.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TZipMaster.h"
#include "rules/RunSummary.h"

namespace coffrelis {

// The holder of the archiver component.
class TBidonClass {
 public:
  // Creates and configures the component, then probes the engine.
  TBidonClass();
  virtual ~TBidonClass();
  TBidonClass(const TBidonClass&) = delete;
  TBidonClass& operator=(const TBidonClass&) = delete;

  // The version the engine reported at creation; 0 when it is unusable.
  int32_t EngineVersion = 0;
  std::unique_ptr<TZipMaster> Archiver;

  // Writes one line per report of the component.
  void HandleEngineMessage(TZipMaster* Sender, int32_t ErrCode, const std::string& Message);
};

// The module's one holder, from ZipUnitStartup to ZipUnitShutdown.
extern std::unique_ptr<TBidonClass> Holder;

void ZipUnitStartup();
void ZipUnitShutdown();

// Puts every entry of Folder matching "*." + Extension into an archive of its
// own beside it, deleting each archived source when the job says so.
void ScanExtension(const std::string& Folder, const std::string& Extension);

// True when FileName has been put into a new archive.
bool ArchiveOneFile(const std::string& FileName);

// Deletes FileName; a refusal is reported on the console.
void DeleteSource(const std::string& FileName);

// What became of the files this run met so far: archived, deleted, failed.
// Each file not archived, and each refused deletion, is also said on
// standard error with its reason.
const RunCounts& FilesOfTheRun();

}  // namespace coffrelis
