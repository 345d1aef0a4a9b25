/*
 * Keeps the state the run shares, opens the job file on first demand, and writes console lines
 * ended by CR LF.
 */
#include "Shared.h"

#include <memory>

#include "platform/Platform.h"
#include "rules/PathRules.h"

namespace coffrelis {

TJobConfig JobConfig;
std::string ErrorText;

const platform::HeldFile* JobFile() {
  static std::unique_ptr<platform::HeldFile> file;
  static bool opened = false;
  // The flag, not the pointer, marks the attempt: a failed open stays null and is not retried.
  if (!opened) {
    file = platform::HeldFile::Open(ReplaceExtension(platform::ExecutablePath(), ".ini"));
    opened = true;
  }
  return file.get();
}

void ReportGivenUp(std::string_view step, std::string_view subject,
                   const std::exception& failure) noexcept {
  // Written piece by piece: joining the parts would allocate, and a throw here would end the
  // program.
  for (const std::string_view part :
       {std::string_view("Erreur interne, "), step, subject, std::string_view(" ("),
        std::string_view(failure.what()), std::string_view(")\r\n")}) {
    platform::WriteStderr(part);
  }
}

void WriteLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  platform::WriteStdout(line);
}

}  // namespace coffrelis
