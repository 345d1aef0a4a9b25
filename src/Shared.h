// Values and helpers shared by the run sequence and the archiving module.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace coffrelis {

namespace platform {
class HeldFile;
}

// The job file, Coffrelis.ini beside the executable, opened at the first
// call and held for the whole run: the file a root run checks is the one
// the job is read from. Null when it cannot be opened.
const platform::HeldFile* JobFile();

// The job the run performs, as read from the configuration file.
struct TJobConfig {
  std::string ExtensionText;   // the EXTENSION value as the reader gave it
  bool DeleteSources = false;  // DELETE: sources go once archived
};

// One job per process, filled by ReadJobConfig.
extern TJobConfig JobConfig;

// The run's error text, printed by the error block; empty at start.
extern std::string ErrorText;

// Writes text and CR LF to standard output at once. Every console line of
// the program goes through here.
void WriteLine(std::string_view text);

// Says on standard error, without needing any memory, that a step of the
// run failed on something the system ran out of (memory, most often) and
// was given up: "Erreur interne, " + step + subject + " (" + what + ")".
// The run goes on with the next step where there is one.
void ReportGivenUp(std::string_view step, std::string_view subject,
                   const std::exception& failure) noexcept;

}  // namespace coffrelis
