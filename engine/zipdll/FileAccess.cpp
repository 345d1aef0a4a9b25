#include "FileAccess.h"

namespace coffrelis {

FileAccess NarrowestAccess(const FileAccess& a, const FileAccess& b) {
  FileAccess narrowest;
  narrowest.permissions = a.permissions & b.permissions;
  narrowest.owner = a.owner == b.owner ? a.owner : -1;
  narrowest.group = a.group == b.group ? a.group : -1;
  // Two lists cannot be merged entry by entry without knowing their form:
  // sources that differ leave only the owner's rights.
  if (a.list == b.list) {
    narrowest.list = a.list;
  } else {
    narrowest.list.kind = AccessList::Kind::kUnknown;
  }
  return narrowest;
}

}  // namespace coffrelis
