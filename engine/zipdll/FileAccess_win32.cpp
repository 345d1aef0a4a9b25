// Access lists on Windows: a file's DACL.
//
// A source's list is kept as a self-relative security descriptor holding a
// DACL alone: all its entries in their order, inherited ones flagged so,
// and SE_DACL_PROTECTED in its control when the file is shut off from its
// folder's inherited entries.
//
// An archive gets the source's own (explicit) entries followed, unless the
// list is protected, by the entries its folder gave it when it was made:
// those a new file there inherits. That is taken only when it gives the
// source's very entries: a file moved within a volume keeps what its old
// folder gave it, which may differ from what this folder gives now.
// Otherwise the archive gets all the source's entries, made its own, and is
// protected, so it grants no one what the source did not. The merge is done
// here, not left to the system: SetNamedSecurityInfo would merge the
// folder's entries itself, but cannot open a file marked to be deleted on
// close, as a pending archive is, and SetSecurityInfo has no folder to merge
// from on a handle (Wine's even adds the folder's entries to a protected
// list). SetKernelObjectSecurity stores through the handle what it is given.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "FileAccess.h"

namespace coffrelis {

namespace {

struct LocalDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
using LocalDescriptor = std::unique_ptr<void, LocalDeleter>;

// False only when the file's volume says it keeps no access lists (FAT,
// exFAT): one that cannot tell is taken as keeping them, the safe way.
bool KeepsAccessLists(HANDLE handle) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return true;
  }
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// The DACL and the DACL's control bits of a descriptor; false when it has
// none that can be read. A descriptor without a DACL gives dacl null.
bool DaclOf(const void* descriptor, PACL& dacl, SECURITY_DESCRIPTOR_CONTROL& control) {
  auto* sd = const_cast<void*>(descriptor);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  DWORD revision = 0;
  dacl = nullptr;
  if (sd == nullptr || !IsValidSecurityDescriptor(sd) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorControl(sd, &control, &revision)) {
    return false;
  }
  if (!present) dacl = nullptr;
  return true;
}

// A self-relative descriptor holding dacl alone, with the DACL's control
// bits given; empty when it could not be made.
std::string SelfRelative(PACL dacl, SECURITY_DESCRIPTOR_CONTROL control) {
  SECURITY_DESCRIPTOR absolute;
  const SECURITY_DESCRIPTOR_CONTROL kept = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
  if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&absolute, TRUE, dacl, FALSE) ||
      !SetSecurityDescriptorControl(&absolute, kept, control & kept)) {
    return {};
  }
  DWORD length = 0;
  MakeSelfRelativeSD(&absolute, nullptr, &length);
  std::string bytes(length, '\0');
  if (length == 0 || !MakeSelfRelativeSD(&absolute, bytes.data(), &length)) return {};
  return bytes;
}

// Which entries of a list are taken.
enum class Taken {
  kOwn,        // those not inherited
  kInherited,  // those inherited
  kAll,        // all of them, as they are
  kAllAsOwn,   // all of them, the inherited ones made the file's own
};

// Entries gathered from other lists, in the order they are added.
class EntryList {
 public:
  bool AddFrom(PACL dacl, Taken taken) {
    if (dacl == nullptr) return true;
    revision_ = std::max<BYTE>(revision_, dacl->AclRevision);
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
      void* entry = nullptr;
      if (!GetAce(dacl, index, &entry)) return false;
      const auto* header = static_cast<const ACE_HEADER*>(entry);
      const bool inherited = (header->AceFlags & INHERITED_ACE) != 0;
      const bool all = taken == Taken::kAll || taken == Taken::kAllAsOwn;
      if (!all && inherited != (taken == Taken::kInherited)) continue;
      const size_t at = entries_.size();
      const auto* bytes = static_cast<const char*>(entry);
      entries_.insert(entries_.end(), bytes, bytes + header->AceSize);
      if (taken == Taken::kAllAsOwn) {
        auto* copied = reinterpret_cast<ACE_HEADER*>(entries_.data() + at);
        copied->AceFlags = static_cast<BYTE>(copied->AceFlags & ~INHERITED_ACE);
      }
      ++count_;
    }
    return true;
  }

  // The entries' bytes, in order.
  const std::string& Entries() const { return entries_; }

  // A self-relative descriptor holding these entries as its DACL, with the
  // control bits given; empty when it could not be made.
  std::string Descriptor(SECURITY_DESCRIPTOR_CONTROL control) const {
    const size_t size = sizeof(ACL) + entries_.size();
    if (size > 0xFFFF) return {};  // more than an ACL can hold
    std::vector<DWORD> acl_memory((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* acl = reinterpret_cast<PACL>(acl_memory.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(size), revision_)) return {};
    if (count_ > 0 && !AddAce(acl, revision_, MAXDWORD, const_cast<char*>(entries_.data()),
                              static_cast<DWORD>(entries_.size()))) {
      return {};
    }
    return SelfRelative(acl, control);
  }

 private:
  std::string entries_;
  size_t count_ = 0;
  BYTE revision_ = ACL_REVISION;
};

// The list of a source as an archive's own entries, then, unless it is
// protected, the entries fresh (the archive's descriptor as its folder gave
// it) inherited, when that gives the source's entries as they are; otherwise
// all the source's entries as the archive's own, protected. Empty when it
// cannot be made.
std::string MergedDescriptor(const AccessList& list, const void* fresh) {
  PACL source = nullptr;
  SECURITY_DESCRIPTOR_CONTROL source_control = 0;
  if (!DaclOf(list.bytes.data(), source, source_control) || source == nullptr) return {};
  const bool shut_off = (source_control & SE_DACL_PROTECTED) != 0;
  PACL folder_given = nullptr;
  SECURITY_DESCRIPTOR_CONTROL fresh_control = 0;
  const bool folder_known = DaclOf(fresh, folder_given, fresh_control);
  const SECURITY_DESCRIPTOR_CONTROL auto_inherited =
      folder_known ? fresh_control & SE_DACL_AUTO_INHERITED : 0;
  EntryList as_is;
  EntryList merged;
  if (!as_is.AddFrom(source, Taken::kAll) || !merged.AddFrom(source, Taken::kOwn) ||
      (!shut_off && folder_known && !merged.AddFrom(folder_given, Taken::kInherited))) {
    return {};
  }
  // Unknown entries of the folder's give nothing to compare: the source's own.
  if ((shut_off || folder_known) && merged.Entries() == as_is.Entries()) {
    return merged.Descriptor((shut_off ? SE_DACL_PROTECTED : 0) | auto_inherited);
  }
  EntryList as_own;
  if (!as_own.AddFrom(source, Taken::kAllAsOwn)) return {};
  return as_own.Descriptor(SE_DACL_PROTECTED | auto_inherited);
}

// Gives the open file the descriptor's DACL as it is; 0 or the system's error.
DWORD SetDescriptor(HANDLE handle, const std::string& descriptor) {
  if (descriptor.empty()) return ERROR_INVALID_SECURITY_DESCR;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  if (!DaclOf(descriptor.data(), dacl, control)) return ERROR_INVALID_SECURITY_DESCR;
  // The protection said both ways: in the descriptor's control, and as
  // the flag that SetSecurityInfo takes.
  const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) != 0
                                              ? PROTECTED_DACL_SECURITY_INFORMATION
                                              : UNPROTECTED_DACL_SECURITY_INFORMATION;
  if (SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION | protection,
                              const_cast<char*>(descriptor.data()))) {
    return ERROR_SUCCESS;
  }
  return GetLastError();
}

}  // namespace

AccessList AccessListFromDescriptor(const void* descriptor) {
  AccessList list;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  EntryList entries;
  if (!DaclOf(descriptor, dacl, control) || !entries.AddFrom(dacl, Taken::kAll)) {
    list.kind = AccessList::Kind::kUnknown;
    return list;
  }
  // No DACL lets everyone in: the folder's entries grant no more.
  if (dacl == nullptr) return list;
  // Without the auto-inherited mark, which says only how the entries came,
  // so that sources of the same entries have the same bytes.
  list.bytes = entries.Descriptor(control & SE_DACL_PROTECTED);
  list.kind = list.bytes.empty() ? AccessList::Kind::kUnknown : AccessList::Kind::kOwn;
  return list;
}

// What "the owner alone" is on Windows: the running user, who wrote the file
// and owns it, as the Linux archive's owner is its writer unless run as
// root. Not the file's owner as such: an elevated administrator's files
// belong to the Administrators group. SYSTEM too, which reads every file
// through its privileges anyway: naming it lets in no one more, and keeps
// the system's own services (backup, indexing) working on the archive as
// they do on a user's profile. Protected, so no folder entry adds to it.
std::string RunningUserOnlyDescriptor() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return {};
  const std::unique_ptr<void, decltype(&CloseHandle)> token(raw_token, &CloseHandle);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<DWORD> user_memory((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
  auto* user = reinterpret_cast<TOKEN_USER*>(user_memory.data());
  DWORD system_size = SECURITY_MAX_SID_SIZE;
  std::vector<DWORD> system_memory(SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1);
  PSID system = system_memory.data();
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user, size, &size) ||
      !CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size)) {
    return {};
  }
  const DWORD acl_size = static_cast<DWORD>(sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) +
                                            GetLengthSid(user->User.Sid) + GetLengthSid(system));
  std::vector<DWORD> acl_memory(acl_size / sizeof(DWORD) + 1);
  auto* acl = reinterpret_cast<PACL>(acl_memory.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user->User.Sid)) {
    return {};
  }
  return SelfRelative(acl, SE_DACL_PROTECTED);
}

std::string DescriptorFor(const AccessList& list, const void* fresh) {
  if (list.kind == AccessList::Kind::kOwn) {
    std::string merged = MergedDescriptor(list, fresh);
    if (!merged.empty()) return merged;
  }
  return RunningUserOnlyDescriptor();
}

AccessList AccessListOf(void* handle) {
  if (!KeepsAccessLists(handle)) return {};
  PSECURITY_DESCRIPTOR raw = nullptr;
  PACL dacl = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &raw) != ERROR_SUCCESS) {
    AccessList unknown;
    unknown.kind = AccessList::Kind::kUnknown;
    return unknown;
  }
  const LocalDescriptor descriptor(raw);
  return AccessListFromDescriptor(descriptor.get());
}

unsigned long GiveAccessList(void* handle, const AccessList& list) {
  if (list.kind == AccessList::Kind::kNone || !KeepsAccessLists(handle)) return ERROR_SUCCESS;
  PSECURITY_DESCRIPTOR raw = nullptr;
  PACL dacl = nullptr;
  const DWORD read = GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &raw);
  const LocalDescriptor fresh(read == ERROR_SUCCESS ? raw : nullptr);
  DWORD error = SetDescriptor(handle, DescriptorFor(list, fresh.get()));
  if (error != ERROR_SUCCESS && list.kind == AccessList::Kind::kOwn) {
    // Not given: the running user alone, never the folder's wider rights.
    error = SetDescriptor(handle, RunningUserOnlyDescriptor());
  }
  // A file system that keeps no lists leaves the file as every file there.
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ? ERROR_SUCCESS : error;
}

}  // namespace coffrelis
