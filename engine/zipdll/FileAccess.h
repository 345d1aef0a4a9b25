// Who may read and write a file, as the system keeps it, so that an archive
// grants no one more than its sources did. FileAccess.cpp holds the rule for
// several sources; FileAccess_posix.cpp and FileAccess_win32.cpp read and
// give a file's access list.
#pragma once

#include <cstdint>
#include <string>

namespace coffrelis {

// A file's own access list, beyond what its mode says: on Linux the bytes of
// its system.posix_acl_access attribute; on Windows all its DACL's entries
// in order (inherited ones flagged so) and whether it is shut off from its
// folder's inherited ones, as a self-relative security descriptor holding
// that DACL alone (SE_DACL_PROTECTED in its control when shut off). A file
// without a DACL, which lets everyone in, has none.
struct AccessList {
  enum class Kind {
    kNone,     // none of its own, or a file system that keeps none
    kOwn,      // its own, in bytes
    kUnknown,  // it could not be read, or sources disagree: only the owner may be let in
  };
  Kind kind = Kind::kNone;
  std::string bytes;
  bool operator==(const AccessList&) const = default;
};

// Permission bits, owner and group as POSIX systems keep them, and the
// access list. On Windows the bits, owner and group stay as they are.
struct FileAccess {
  uint32_t permissions = 0777;
  int64_t owner = -1;  // -1: unknown, or sources of several owners
  int64_t group = -1;
  AccessList list;
};

// What a file holding the bytes of both may grant: no more than either.
FileAccess NarrowestAccess(const FileAccess& a, const FileAccess& b);

// The rights the owning group of a file with this POSIX access list (the
// bytes of system.posix_acl_access) has: its group entry within its mask.
// None when the bytes do not read as such a list.
uint32_t OwningGroupBitsOf(const std::string& list_bytes);

// The permission bits of an archive that holds a file of the source's
// access, owned by the running user. Where the source's group is given to
// the archive (group_given), the source's own bits. Otherwise the archive's
// group is another one, and whoever could read the source as a member of
// its group, or as one of the others, may fall into either class of the
// archive: each of them gets only what both had. With an access list of the
// source's, its group class, the list's mask, gets nothing: the list's
// entries, given as they are, were meant for the source's group.
uint32_t ArchivePermissions(const FileAccess& source, bool group_given);

#ifndef _WIN32
// The access list of the open file fd.
AccessList AccessListOf(int fd);
// Takes off the open file fd whatever access list it got from its folder's
// default one; false when one may still be there.
bool DropAccessList(int fd);
// Gives the open file fd the list (kOwn); false when it could not be given.
bool GiveAccessList(int fd, const AccessList& list);
#endif

#ifdef _WIN32
// The access list of the open file handle (opened with READ_CONTROL): kNone
// on a file system that keeps no lists.
AccessList AccessListOf(void* handle);
// The access list of a file's security descriptor.
AccessList AccessListFromDescriptor(const void* descriptor);
// The security descriptor a new file gets for list (kOwn or kUnknown):
// list's own entries, then, unless list is protected, the entries that
// fresh, the new file's descriptor as its folder gave it, inherited, when
// these are list's entries as they are; otherwise all list's entries as the
// file's own, protected. kUnknown, or a list that cannot be given, lets in
// the running user and SYSTEM alone. Empty when no descriptor can be made.
std::string DescriptorFor(const AccessList& list, const void* fresh);
// The protected descriptor letting in the running user and SYSTEM alone.
std::string RunningUserOnlyDescriptor();
// Gives the open file handle (opened with READ_CONTROL and WRITE_DAC),
// freshly made in its folder, the access list as DescriptorFor says; kNone
// or a file system that keeps no lists leaves it as it is. 0, or the
// system's error when not even the running user's alone could be given.
unsigned long GiveAccessList(void* handle, const AccessList& list);
#endif

}  // namespace coffrelis
