// Coffrelis: puts each file of its own folder whose extension a job lists
// into a zip archive of its own. The run sequence, the console routines and
// the job's configuration live here; the archiving is ZipUnit's.
#include <chrono>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "Shared.h"
#include "ZipUnit.h"
#include "platform/Platform.h"
#include "rules/ConsoleCharset.h"
#include "rules/ExtensionList.h"
#include "rules/IntegerText.h"
#include "rules/JobWarnings.h"
#include "rules/PathRules.h"
#include "rules/RunSummary.h"
#include "rules/TextRules.h"

#ifndef COFFRELIS_CONTACT
#error "COFFRELIS_CONTACT must give the banner's contact address"
#endif

namespace coffrelis {

namespace {

void PrintBanner() {
  WriteLine("Coffrelis 1.0 - une archive zip par fichier");
  WriteLine("Contact: " COFFRELIS_CONTACT);
  WriteLine("");
}

void PrintUsage() { WriteLine("Commande: Coffrelis <SECTION>"); }

void PrintErrorBlock(const std::string& Text) {
  WriteLine("");
  WriteLine("Erreur : " + Text);
  WriteLine("");
}

// Reads the job named by the one argument from the configuration file beside
// the executable into JobConfig. False, with the reason in error_text, when
// the job cannot run; a wrong number of arguments leaves error_text alone.
bool ReadJobConfig(const std::vector<std::string>& arguments, std::string& error_text) {
  const std::string ini_path = ReplaceExtension(platform::ExecutablePath(), ".ini");
  if (arguments.size() != 1) return false;
  if (!platform::IsExistingFile(ini_path)) {
    error_text = "Le fichier " + ini_path + " n'existe pas.";
    return false;
  }
  const std::string& section_name = arguments[0];
  // Read from the file held since the start, the one a root run checked.
  const platform::HeldFile* job = JobFile();
  if (job == nullptr || !platform::ProfileSectionHasKeys(*job, section_name)) {
    error_text = "Pas de section " + section_name + " dans le fichier " + ini_path;
    return false;
  }
  JobConfig.ExtensionText = platform::ProfileString(*job, section_name, "EXTENSION");
  const std::string delete_text = platform::ProfileString(*job, section_name, "DELETE");
  JobConfig.DeleteSources = ParseInteger(delete_text).value_or(0) != 0;
  if (TrimBlanks(JobConfig.ExtensionText).empty()) {
    error_text = "Pas d'extension dans la section " + section_name + " du fichier " + ini_path;
    return false;
  }
  for (const std::string& warning : JobValueWarnings(JobConfig.ExtensionText, delete_text))
    platform::WriteStderr(warning + "\r\n");
  return true;
}

// The local date and time, as the summary gives them.
std::string LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  char text[32] = "";
  if (const std::tm* local = std::localtime(&now))
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
  return text;
}

void RunSequence(const std::vector<std::string>& arguments) {
  PrintBanner();
  if (!ReadJobConfig(arguments, ErrorText)) {
    PrintUsage();
    PrintErrorBlock(ErrorText);
    return;
  }
  // No holder: its creation failed for want of memory, and no engine was had.
  const int32_t minimum =
      Holder ? Holder->Archiver->MinZipDllVers() : TZipMaster::kEngineVersionFloor;
  const int32_t version = Holder ? Holder->EngineVersion : 0;
  if (version == 0) {
    PrintErrorBlock("Impossible de charger la DLL");
    return;
  }
  if (version < minimum) {
    PrintErrorBlock("Votre Zipdll.Dll est en version " + std::to_string(version) +
                    ". Il faut minimum une version " + std::to_string(minimum));
    return;
  }
  std::vector<std::string> extensions = SplitExtensions(JobConfig.ExtensionText);
  SortExtensions(extensions, platform::CompareTextIgnoreCase);
  if (const auto duplicate = FirstAdjacentDuplicate(extensions)) {
    ErrorText = "Duplication d'extension a traiter (" + *duplicate + ")";
  }
  if (!ErrorText.empty()) {
    PrintErrorBlock(ErrorText);
    return;
  }
  const std::string folder = FolderOf(platform::ExecutablePath());
  for (const std::string& extension : extensions) {
    // What fails for want of memory gives up the extension at hand; the
    // next one may well find some (ScanExtension gives up a file alone).
    try {
      if (TrimBlanks(extension).empty()) continue;
      WriteLine("");
      WriteLine("D" E_ACUTE "but du traitement de l'extention " + extension);
      ScanExtension(folder, extension);
      WriteLine("Fin du traitement de l'extention " + extension);
    } catch (const std::exception& failure) {
      ReportGivenUp("extension non trait" E_ACUTE "e : ", extension, failure);
    }
  }
}

}  // namespace

}  // namespace coffrelis

int main(int argc, char** argv) {
  using namespace coffrelis;
  const auto started = std::chrono::steady_clock::now();
  std::string started_at;
  try {
    started_at = LocalTimeNow();
  } catch (const std::exception&) {  // the summary goes without it
  }
  platform::Initialize();
  // Running out of memory ends at worst the step at hand, and at the very
  // worst the run, which still ends as every run does: every source whole,
  // or in a whole archive, and exit status 0.
  try {
    ZipUnitStartup();
  } catch (const std::exception& failure) {
    ReportGivenUp("moteur non charg" E_ACUTE, "", failure);
  }
  std::string job;
  try {
    const std::vector<std::string> arguments = platform::CommandLineArguments(argc, argv);
    if (arguments.size() == 1) job = arguments[0];
    RunSequence(arguments);
  } catch (const std::exception& failure) {
    ReportGivenUp("traitement interrompu", "", failure);
  }
  try {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    platform::WriteStderr(RunSummaryLine(started_at, job, FilesOfTheRun(),
                                         Holder ? Holder->EngineVersion : 0, seconds) +
                          "\r\n");
  } catch (const std::exception& failure) {
    ReportGivenUp("bilan non " E_ACUTE "crit", "", failure);
  }
  JobConfig.ExtensionText.clear();
  ZipUnitShutdown();
  return 0;
}
