// Access lists on Linux: POSIX ACLs, copied as the kernel keeps them (the
// extended attribute system.posix_acl_access), so that no library is needed
// and the list is given exactly as the source has it.
#include <sys/xattr.h>

#include <cerrno>

#include "FileAccess.h"

namespace coffrelis {

namespace {

constexpr char kAccessListAttribute[] = "system.posix_acl_access";

// Errors by which a file system says it keeps no access lists.
bool ListsUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

AccessList AccessListOf(int fd) {
  AccessList list;
  // The size may grow between the two calls: asked again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = fgetxattr(fd, kAccessListAttribute, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || ListsUnsupported(errno)) return list;  // none
      break;
    }
    list.bytes.resize(static_cast<size_t>(size));
    const ssize_t got = fgetxattr(fd, kAccessListAttribute, list.bytes.data(), list.bytes.size());
    if (got >= 0) {
      list.bytes.resize(static_cast<size_t>(got));
      list.kind = got > 0 ? AccessList::Kind::kOwn : AccessList::Kind::kNone;
      return list;
    }
    if (errno != ERANGE) break;
  }
  list.bytes.clear();
  list.kind = AccessList::Kind::kUnknown;
  return list;
}

bool DropAccessList(int fd) {
  return fremovexattr(fd, kAccessListAttribute) == 0 || errno == ENODATA || ListsUnsupported(errno);
}

bool GiveAccessList(int fd, const AccessList& list) {
  return list.kind == AccessList::Kind::kOwn &&
         fsetxattr(fd, kAccessListAttribute, list.bytes.data(), list.bytes.size(), 0) == 0;
}

}  // namespace coffrelis
