#include "rules/ElevatedTrust.h"

#include "rules/ConsoleCharset.h"

namespace coffrelis {

namespace {

constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kMaximumAllowed = 0x02000000;
// The file objects' generic mapping (FILE_GENERIC_READ and so on).
constexpr uint32_t kFileAll = 0x1F01FF;
constexpr uint32_t kFileRead = 0x120089;
constexpr uint32_t kFileWrite = 0x120116;
constexpr uint32_t kFileExecute = 0x1200A0;

bool IsTrustedAccount(const std::string& sid) {
  return sid == kAdministratorsSid || sid == kSystemSid || sid == kTrustedInstallerSid;
}

// A SID that may hold the changing rights: a trusted account, or one that
// stands for the owner when the owner is trusted.
bool MayChange(const std::string& sid, const std::string& owner) {
  if (IsTrustedAccount(sid)) return true;
  return (sid == kCreatorOwnerSid || sid == kOwnerRightsSid) && IsTrustedAccount(owner);
}

// The first SID other than those trusted that the DACL lets use one of the
// changing rights; empty when there is none.
std::string UntrustedChanger(const ObjectSecurity& object, uint32_t changing_rights) {
  if (!object.has_dacl) return kEveryoneSid;
  for (const AccessEntry& entry : object.entries) {
    if (entry.kind != AccessEntry::Kind::kAllow || entry.inherit_only) continue;
    if ((FileRightsOf(entry.rights) & changing_rights) == 0) continue;
    if (!MayChange(entry.sid, object.owner)) return entry.sid;
  }
  return std::string();
}

}  // namespace

uint32_t FileRightsOf(uint32_t mask) {
  uint32_t rights = mask & ~(kGenericAll | kGenericExecute | kGenericWrite | kGenericRead);
  if ((mask & (kGenericAll | kMaximumAllowed)) != 0) rights |= kFileAll;
  if ((mask & kGenericRead) != 0) rights |= kFileRead;
  if ((mask & kGenericWrite) != 0) rights |= kFileWrite;
  if ((mask & kGenericExecute) != 0) rights |= kFileExecute;
  return rights;
}

std::string WhyElevatedMustNotTrust(const ObjectSecurity& file, const ObjectSecurity& folder) {
  const char* const kOwners =
      " aux Administrateurs, " A_GRAVE " SYSTEM ni " A_GRAVE " TrustedInstaller";
  if (!IsTrustedAccount(file.owner)) return std::string(" : n'appartient pas") + kOwners;
  std::string changer = UntrustedChanger(file, kFileChangingRights);
  if (!changer.empty()) return " : modifiable par " + changer;
  if (!IsTrustedAccount(folder.owner)) {
    return std::string(" : dossier qui n'appartient pas") + kOwners;
  }
  changer = UntrustedChanger(folder, kFolderChangingRights);
  if (!changer.empty()) return " : dossier modifiable par " + changer;
  return std::string();
}

}  // namespace coffrelis
