#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "rules/ElevatedTrust.h"

namespace coffrelis {
namespace {

// SIDs as SDDL names them, and TrustedInstaller's.
std::string SidOf(const std::string& text) {
  static const std::map<std::string, std::string> aliases = {
      {"BA", kAdministratorsSid}, {"SY", kSystemSid},      {"TI", kTrustedInstallerSid},
      {"CO", kCreatorOwnerSid},   {"OW", kOwnerRightsSid}, {"WD", kEveryoneSid},
      {"BU", "S-1-5-32-545"},     {"AU", "S-1-5-11"}};
  const auto found = aliases.find(text);
  return found == aliases.end() ? text : found->second;
}

uint32_t RightsOf(const std::string& text) {
  if (text.rfind("0x", 0) == 0) return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  static const std::map<std::string, uint32_t> aliases = {
      {"FA", 0x1F01FF},   {"FR", 0x120089},   {"FW", 0x120116},   {"FX", 0x1200A0},
      {"GA", 0x10000000}, {"GX", 0x20000000}, {"GW", 0x40000000}, {"GR", 0x80000000},
      {"SD", 0x10000},    {"WD", 0x40000},    {"WO", 0x80000}};
  uint32_t rights = 0;
  for (size_t at = 0; at + 2 <= text.size(); at += 2) rights |= aliases.at(text.substr(at, 2));
  return rights;
}

// "O:BAD:P(A;OICI;FA;;;SY)": the owner, then the DACL's entries;
// "D:NO_ACCESS_CONTROL" for no DACL, and no "O:" for an unknown owner.
ObjectSecurity Parsed(const std::string& sddl) {
  ObjectSecurity object;
  const size_t dacl = sddl.find("D:");
  if (sddl.rfind("O:", 0) == 0) object.owner = SidOf(sddl.substr(2, dacl - 2));
  if (sddl.find("NO_ACCESS_CONTROL", dacl) != std::string::npos) object.has_dacl = false;
  for (size_t open = sddl.find('(', dacl); open != std::string::npos;
       open = sddl.find('(', open + 1)) {
    std::stringstream fields(sddl.substr(open + 1, sddl.find(')', open) - open - 1));
    std::string kind, flags, rights, object_type, inherited_type, sid;
    std::getline(fields, kind, ';');
    std::getline(fields, flags, ';');
    std::getline(fields, rights, ';');
    std::getline(fields, object_type, ';');
    std::getline(fields, inherited_type, ';');
    std::getline(fields, sid, ';');
    AccessEntry entry;
    entry.kind = kind == "A"   ? AccessEntry::Kind::kAllow
                 : kind == "D" ? AccessEntry::Kind::kDeny
                               : AccessEntry::Kind::kOther;
    entry.inherit_only = flags.find("IO") != std::string::npos;
    entry.rights = RightsOf(rights);
    entry.sid = SidOf(sid);
    object.entries.push_back(entry);
  }
  return object;
}

// What System32 and a folder of Program Files give.
constexpr char kSystemFile[] =
    "O:TID:PAI(A;;FA;;;TI)(A;;0x1200a9;;;BA)(A;;0x1200a9;;;SY)"
    "(A;;0x1200a9;;;BU)";
constexpr char kAdminsFolder[] =
    "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)";
// A folder made at the root of a data drive: Authenticated Users may modify.
constexpr char kDataDriveFolder[] =
    "O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1301bf;;;AU)"
    "(A;OICIID;0x1200a9;;;BU)";
constexpr char kUser[] = "S-1-5-21-7-8-9-1001";

TEST(ElevatedTrust, TrustsWhatOnlyAdministratorsChange) {
  const struct {
    std::string file;
    std::string folder;
    std::string why;  // empty: trusted
  } cases[] = {
      {kSystemFile, kAdminsFolder, ""},
      {"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;BU)", kAdminsFolder, ""},
      {"O:SYD:(A;;FA;;;SY)(A;;0x1200a9;;;WD)", kAdminsFolder, ""},
      // Standing for a trusted owner; entries for the folder's children only.
      {"O:BAD:(A;;FA;;;CO)(A;;FA;;;OW)(A;OIIO;FA;;;BU)", kAdminsFolder, ""},
      // Rights that change neither the file nor the folder's names: reading,
      // running, writing attributes.
      {"O:BAD:(A;;0x1200a9;;;BU)(A;;0x100;;;BU)", kAdminsFolder, ""},
      {"O:BAD:", "O:BAD:(A;;0x1200a9;;;BU)(A;;0x100;;;BU)", ""},
      // Owners.
      {"O:BUD:(A;;FA;;;BA)", kAdminsFolder,
       " : n'appartient pas aux Administrateurs, \xC3\xA0 SYSTEM ni \xC3\xA0 TrustedInstaller"},
      {"D:(A;;FA;;;BA)", kAdminsFolder,
       " : n'appartient pas aux Administrateurs, \xC3\xA0 SYSTEM ni \xC3\xA0 TrustedInstaller"},
      {std::string("O:") + kUser + "D:(A;;FA;;;BA)", kAdminsFolder,
       " : n'appartient pas aux Administrateurs, \xC3\xA0 SYSTEM ni \xC3\xA0 TrustedInstaller"},
      {"O:BAD:(A;;FA;;;BA)", std::string("O:") + kUser + "D:(A;;FA;;;BA)",
       " : dossier qui n'appartient pas aux Administrateurs, \xC3\xA0 SYSTEM ni \xC3\xA0"
       " TrustedInstaller"},
      // Each right that changes the file, and generic ones.
      {"O:BAD:(A;;0x1301bf;;;BU)", kAdminsFolder, " : modifiable par S-1-5-32-545"},
      {"O:BAD:(A;;0x2;;;BU)", kAdminsFolder, " : modifiable par S-1-5-32-545"},
      {"O:BAD:(A;;0x4;;;AU)", kAdminsFolder, " : modifiable par S-1-5-11"},
      {"O:BAD:(A;;WD;;;WD)", kAdminsFolder, " : modifiable par S-1-1-0"},
      {"O:BAD:(A;;WO;;;BU)", kAdminsFolder, " : modifiable par S-1-5-32-545"},
      {"O:BAD:(A;;SD;;;BU)", kAdminsFolder, " : modifiable par S-1-5-32-545"},
      {"O:BAD:(A;;GW;;;BU)", kAdminsFolder, " : modifiable par S-1-5-32-545"},
      {"O:BAD:(A;;GA;;;BU)", kAdminsFolder, " : modifiable par S-1-5-32-545"},
      {std::string("O:BAD:(A;;FA;;;BA)(A;ID;FA;;;") + kUser + ")", kAdminsFolder,
       std::string(" : modifiable par ") + kUser},
      // A deny does not make up for a grant; no DACL lets everyone in.
      {"O:BAD:(D;;FW;;;BU)(A;;FA;;;BU)", kAdminsFolder, " : modifiable par S-1-5-32-545"},
      {"O:BAD:NO_ACCESS_CONTROL", kAdminsFolder, " : modifiable par S-1-1-0"},
      {"O:BAD:(A;;FA;;;BA)", "O:SYD:(A;;FA;;;CO)(A;;FA;;;TI)", ""},
      // Folders: adding a file or a folder, deleting a child, its DACL, its owner.
      {kSystemFile, kDataDriveFolder, " : dossier modifiable par S-1-5-11"},
      {kSystemFile, "O:BAD:(A;;0x2;;;BU)", " : dossier modifiable par S-1-5-32-545"},
      {kSystemFile, "O:BAD:(A;;0x4;;;BU)", " : dossier modifiable par S-1-5-32-545"},
      {kSystemFile, "O:BAD:(A;;0x40;;;BU)", " : dossier modifiable par S-1-5-32-545"},
      {kSystemFile, "O:BAD:(A;;WD;;;BU)", " : dossier modifiable par S-1-5-32-545"},
      {kSystemFile, "O:BAD:(A;;WO;;;BU)", " : dossier modifiable par S-1-5-32-545"},
      {kSystemFile, "O:BAD:NO_ACCESS_CONTROL", " : dossier modifiable par S-1-1-0"},
      {kSystemFile, "O:BAD:(A;OICIIO;FA;;;BU)", ""},
      // Deleting the folder itself renames no file in it.
      {kSystemFile, "O:BAD:(A;;SD;;;BU)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WhyElevatedMustNotTrust(Parsed(c.file), Parsed(c.folder)), c.why)
        << c.file << " in " << c.folder;
  }
}

}  // namespace
}  // namespace coffrelis
