// What a Windows run with an administrator's rights (an elevated token, or
// SYSTEM) may trust: a file, and the folder that holds it, that only
// Administrators, SYSTEM and TrustedInstaller can change. Whoever else may
// write the engine library or the job file, or put another file under its
// name, would have their code or job run with those rights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace coffrelis {

// The well-known SIDs the rule trusts.
inline constexpr char kAdministratorsSid[] = "S-1-5-32-544";
inline constexpr char kSystemSid[] = "S-1-5-18";
inline constexpr char kTrustedInstallerSid[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Stand for the object's owner: trusted when the owner is.
inline constexpr char kCreatorOwnerSid[] = "S-1-3-0";
inline constexpr char kOwnerRightsSid[] = "S-1-3-4";
inline constexpr char kEveryoneSid[] = "S-1-1-0";

// One entry of a DACL, as the rule reads it.
struct AccessEntry {
  enum class Kind { kAllow, kDeny, kOther };
  Kind kind = Kind::kAllow;
  bool inherit_only = false;  // given to the folder's children, not to itself
  uint32_t rights = 0;        // access mask, generic rights included
  std::string sid;            // in its text form, "S-1-5-32-545"
};

// A file's or folder's owner and DACL.
struct ObjectSecurity {
  std::string owner;     // the SID's text; empty when it could not be read
  bool has_dacl = true;  // false: no DACL, which lets everyone do anything
  std::vector<AccessEntry> entries;
};

// The rights that let a file be changed, replaced or given away: write,
// append, change its DACL or owner, delete it.
inline constexpr uint32_t kFileChangingRights = 0x2 | 0x4 | 0x40000 | 0x80000 | 0x10000;
// The rights that let a folder be given another file under a name: add a
// file or a folder, delete a child, change its DACL or owner.
inline constexpr uint32_t kFolderChangingRights = 0x2 | 0x4 | 0x40 | 0x40000 | 0x80000;

// An access mask with its generic rights mapped to those of files.
uint32_t FileRightsOf(uint32_t mask);

// Why a run with an administrator's rights must not trust the file of
// security file in the folder of security folder: its owner or the folder's
// is not trusted, or its DACL or the folder's lets anyone else change it
// (the changing rights above). Denying entries are not counted: an entry
// that grants such a right to another SID is enough. Empty when trusted.
std::string WhyElevatedMustNotTrust(const ObjectSecurity& file, const ObjectSecurity& folder);

}  // namespace coffrelis
