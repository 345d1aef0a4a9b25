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

namespace {

// The layout of a POSIX access list as the kernel keeps it: a 32-bit
// version, then entries of a 16-bit tag, 16-bit rights and 32-bit id, all
// little-endian.
constexpr size_t kListHeaderSize = 4;
constexpr size_t kListEntrySize = 8;
constexpr uint32_t kListVersion = 2;
constexpr uint16_t kOwningGroupTag = 0x04;
constexpr uint16_t kMaskTag = 0x10;

uint32_t LittleEndianAt(const std::string& bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

uint32_t OwningGroupBitsOf(const std::string& list_bytes) {
  if (list_bytes.size() < kListHeaderSize ||
      (list_bytes.size() - kListHeaderSize) % kListEntrySize != 0 ||
      LittleEndianAt(list_bytes, 0, 4) != kListVersion) {
    return 0;
  }
  uint32_t group = 0;
  uint32_t mask = 07;  // a list without named entries has no mask
  bool group_found = false;
  for (size_t at = kListHeaderSize; at < list_bytes.size(); at += kListEntrySize) {
    const uint32_t tag = LittleEndianAt(list_bytes, at, 2);
    const uint32_t rights = LittleEndianAt(list_bytes, at + 2, 2) & 07;
    if (tag == kOwningGroupTag) {
      group = rights;
      group_found = true;
    } else if (tag == kMaskTag) {
      mask = rights;
    }
  }
  return group_found ? group & mask : 0;
}

uint32_t ArchivePermissions(const FileAccess& source, bool group_given) {
  const uint32_t permissions = source.permissions & 0777;
  if (group_given) return permissions;
  const bool own_list = source.list.kind == AccessList::Kind::kOwn;
  const uint32_t others = permissions & 07;
  // With a list, the mode's group bits are its mask, not the group's rights.
  const uint32_t group = own_list ? OwningGroupBitsOf(source.list.bytes) : (permissions >> 3) & 07;
  const uint32_t both = group & others;
  return (permissions & 0700) | (own_list ? 0 : both << 3) | both;
}

}  // namespace coffrelis
