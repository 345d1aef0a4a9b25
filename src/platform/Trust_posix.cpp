// What a run as root may trust: only files that no other user can change.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Platform.h"
#include "rules/ConsoleCharset.h"
#include "rules/PathRules.h"

namespace coffrelis::platform {

namespace {

bool WritableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

std::string WhyRootMustNotTrust(const std::string& path) {
  if (geteuid() != 0) return std::string();
  struct stat file;
  if (stat(path.c_str(), &file) != 0) return std::string();  // not there: nothing to trust
  std::string subject = path;
  const char* why = nullptr;
  if (file.st_uid != 0) {
    why = " : n'appartient pas " A_GRAVE " root";
  } else if (WritableByOthers(file)) {
    why = " : modifiable par d'autres que root";
  } else {
    // Whoever may write the folder may put another file under the name; in
    // a folder with the sticky bit, only the file's owner may, root here.
    // (FolderOf keeps the path's last '/', which the report leaves out.)
    const std::string folder = FolderOf(path, kPosixPaths);
    subject = folder.size() > 1 ? folder.substr(0, folder.size() - 1)
                                : std::string(folder.empty() ? "." : "/");
    struct stat holder;
    if (stat(subject.c_str(), &holder) != 0) return std::string();
    if (holder.st_uid != 0) {
      why = " : dossier qui n'appartient pas " A_GRAVE " root";
    } else if (WritableByOthers(holder) && (holder.st_mode & S_ISVTX) == 0) {
      why = " : dossier modifiable par d'autres que root";
    }
  }
  if (why == nullptr) return std::string();
  subject += why;
  subject += ", refus" E_ACUTE " pour un programme lanc" E_ACUTE " par root";
  return subject;
}

}  // namespace coffrelis::platform
