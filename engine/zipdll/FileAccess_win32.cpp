// Access lists on Windows: a file's DACL.
//
// A source's list is kept as a self-relative security descriptor holding a
// DACL alone: the file's explicit (not inherited) entries in their order,
// and SE_DACL_PROTECTED in its control when the file is shut off from its
// folder's inherited entries. Sources with the same own entries thus have
// the same bytes, whatever they inherited.
//
// An archive gets the source's entries followed, unless the list is
// protected, by the entries its folder gave it when it was made: those a
// new file there inherits. The merge is done here, not left to the system:
// SetNamedSecurityInfo would merge the folder's entries itself, but cannot
// open a file marked to be deleted on close, as a pending archive is, and
// SetSecurityInfo has no folder to merge from on a handle (Wine's even adds
// the folder's entries to a protected list). SetKernelObjectSecurity stores
// through the handle what it is given.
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

// Entries gathered from other lists, in the order they are added.
class EntryList {
 public:
  // Adds dacl's entries, those inherited or those not.
  bool AddFrom(PACL dacl, bool inherited) {
    if (dacl == nullptr) return true;
    revision_ = std::max<BYTE>(revision_, dacl->AclRevision);
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
      void* entry = nullptr;
      if (!GetAce(dacl, index, &entry)) return false;
      const auto* header = static_cast<const ACE_HEADER*>(entry);
      if (((header->AceFlags & INHERITED_ACE) != 0) != inherited) continue;
      const auto* bytes = static_cast<const char*>(entry);
      entries_.insert(entries_.end(), bytes, bytes + header->AceSize);
      ++count_;
    }
    return true;
  }

  size_t Count() const { return count_; }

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
// it) inherited; empty when it cannot be made.
std::string MergedDescriptor(const AccessList& list, const void* fresh) {
  PACL own = nullptr;
  SECURITY_DESCRIPTOR_CONTROL own_control = 0;
  if (!DaclOf(list.bytes.data(), own, own_control) || own == nullptr) return {};
  EntryList entries;
  if (!entries.AddFrom(own, false)) return {};
  const bool shut_off = (own_control & SE_DACL_PROTECTED) != 0;
  PACL folder_given = nullptr;
  SECURITY_DESCRIPTOR_CONTROL fresh_control = 0;
  if (!DaclOf(fresh, folder_given, fresh_control)) {
    if (!shut_off) return {};  // the folder's entries are not known
    fresh_control = 0;
  }
  if (!shut_off && !entries.AddFrom(folder_given, true)) return {};
  return entries.Descriptor((shut_off ? SE_DACL_PROTECTED : 0) |
                            (fresh_control & SE_DACL_AUTO_INHERITED));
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
  EntryList own;
  if (!DaclOf(descriptor, dacl, control) || !own.AddFrom(dacl, false)) {
    list.kind = AccessList::Kind::kUnknown;
    return list;
  }
  // No DACL lets everyone in: the folder's entries grant no more. Inherited
  // entries alone are the folder's too.
  const bool shut_off = (control & SE_DACL_PROTECTED) != 0;
  if (dacl == nullptr || (own.Count() == 0 && !shut_off)) return list;
  list.bytes = own.Descriptor(shut_off ? SE_DACL_PROTECTED : 0);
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
