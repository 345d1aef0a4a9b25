// What the Windows side of the platform layer shares about trust: whether
// the run has an administrator's rights, and the files such a run uses only
// when no one else can change them (rules/ElevatedTrust.h), checked on the
// handle they are read or loaded through.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "rules/ElevatedTrust.h"

namespace coffrelis::platform {

struct HandleDeleter {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleDeleter>;

// True when the process runs as SYSTEM, or with the Administrators group
// enabled in its token (elevated); never under Wine (see RunsUnderWine).
bool RunIsElevated();
// What the token says alone, and whether the system is Wine, whose programs
// all get a full administrator's token whoever runs them.
bool TokenHasAdministratorsRights();
bool RunsUnderWine();

// The owner and DACL of a security descriptor, as the rule reads them.
ObjectSecurity ObjectSecurityOf(const void* descriptor);

// A file held open to be read or loaded, and its folder: opened without
// sharing writes or deletion, so that neither can be changed, renamed or
// replaced while they are held.
struct TrustedHold {
  OwnedHandle file;  // GENERIC_READ | READ_CONTROL
  OwnedHandle folder;
  std::string path;  // the file's path, System32's for a bare name
};

enum class Holding {
  kNotElevated,  // nothing held: the run trusts what the system lets it open
  kTrusted,      // held, and only administrators can change it
  kMissing,      // no such file
  kRefused,      // held or not, it must not be trusted: why says so
};

// For a run with an administrator's rights, opens the file at path (a bare
// name: the one of System32) and its folder, holds them and checks them as
// the rule says. why is the reason of a refusal, or, for a missing file,
// the system's. A refusal is kept, and said again by WhyRootMustNotTrust.
// (TrustedHold, not HeldFile: that is the portable layer's file by name.)
Holding HoldForElevatedRun(const std::string& path, TrustedHold& held, std::string& why);
// The same whatever the run's rights: never kNotElevated.
Holding HoldTrusted(const std::string& path, TrustedHold& held, std::string& why);

}  // namespace coffrelis::platform
