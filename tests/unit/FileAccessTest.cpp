/*
 * Checks which permission bits an archive gets from its source's mode and access list, depending
 * on whether the source's group is given to it. Small helpers build FileAccess values and pack
 * access lists byte by byte, so ArchivePermissions and OwningGroupBitsOf can be fed lists that are
 * whole, cut short or of another version without touching a real file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "FileAccess.h"

namespace coffrelis {
namespace {

// Rights are the usual 4, 2 and 1 for read, write and execute. The id matters only for a named
// user or group, so the other entries pass 0.
struct Entry {
  uint16_t tag;
  uint16_t rights;
  uint32_t id;
};

constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                   kOther = 0x20;

// Puts the lowest byte first whatever the machine's own order: 0x0102 in two bytes gives 02, 01. A
// size above 4 would shift a 32-bit value by 32 or more, which is undefined.
void PutLittleEndian(std::string& bytes, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xFF);
}

// A list in the kernel's layout, as system.posix_acl_access holds it.
std::string ListBytes(std::initializer_list<Entry> entries, uint32_t version = 2) {
  std::string bytes;
  // Four bytes of version, then eight per entry: a list of five entries takes 44 bytes, and
  // cutting off 3 leaves its last entry incomplete.
  PutLittleEndian(bytes, version, 4);
  for (const Entry& entry : entries) {
    PutLittleEndian(bytes, entry.tag, 2);
    PutLittleEndian(bytes, entry.rights, 2);
    PutLittleEndian(bytes, entry.id, 4);
  }
  return bytes;
}

FileAccess WithMode(uint32_t permissions) {
  FileAccess access;
  access.permissions = permissions;
  return access;
}

FileAccess WithList(uint32_t permissions, const std::string& bytes) {
  FileAccess access = WithMode(permissions);
  access.list = {AccessList::Kind::kOwn, bytes};
  return access;
}

// When the group is not given, others keep only what the owning group and others both had: 0635
// has 3 and 5, 3 & 5 is 1, hence 0611. Without a list the group digit gets that same value. With
// one it becomes 0, and the owning group's rights are read from the list, because the mode's group
// digit then shows the mask.
TEST(ArchivePermissions, NoClassOfTheArchiveGetsWhatTheSourcesGroupOrOthersLacked) {
  const std::string group_shut_out = ListBytes(
      {{kUserObj, 6, 0}, {kUser, 4, 1002}, {kGroupObj, 0, 0}, {kMask, 4, 0}, {kOther, 4, 0}});
  const std::string group_reads = ListBytes(
      {{kUserObj, 6, 0}, {kGroupObj, 4, 0}, {kGroup, 4, 3001}, {kMask, 4, 0}, {kOther, 4, 0}});
  // The mask cuts the owning group's 6 to 4, and 4 & 6 leaves others with 4, hence 0604.
  const std::string group_beyond_mask = ListBytes(
      {{kUserObj, 6, 0}, {kGroupObj, 6, 0}, {kUser, 4, 1002}, {kMask, 4, 0}, {kOther, 6, 0}});
  const struct {
    const char* what;
    FileAccess source;
    bool group_given;
    uint32_t expected;
  } cases[] = {
      {"group given: the source's own bits", WithMode(0604), true, 0604},
      {"group given, open to all", WithMode(0777), true, 0777},
      {"group shut out, others read", WithMode(0604), false, 0600},
      {"group and others read", WithMode(0644), false, 0644},
      {"group reads, others do not", WithMode(0640), false, 0600},
      {"group writes, others read", WithMode(0664), false, 0644},
      {"each with other rights", WithMode(0635), false, 0611},
      {"private", WithMode(0600), false, 0600},
      {"read-only for all", WithMode(0444), false, 0444},
      {"the owner's bits stay", WithMode(0077), false, 0077},
      {"set-id and sticky bits never", WithMode(07644), false, 0644},
      {"list: mask shown as group, the group itself shut out", WithList(0644, group_shut_out),
       false, 0600},
      {"list: group and others read, mask shut", WithList(0644, group_reads), false, 0604},
      {"list: the group's rights within the mask", WithList(0646, group_beyond_mask), false, 0604},
      {"list, group given: as the source", WithList(0644, group_shut_out), true, 0644},
      {"list of an unknown version: as a group with no rights",
       WithList(0644, ListBytes({{kGroupObj, 4, 0}, {kOther, 4, 0}}, 1)), false, 0600},
      {"list cut short: as a group with no rights",
       WithList(0644, group_reads.substr(0, group_reads.size() - 3)), false, 0600},
      {"list without a group entry", WithList(0644, ListBytes({{kOther, 4, 0}})), false, 0600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchivePermissions(c.source, c.group_given), c.expected)
        << c.what << ": got 0" << std::oct << ArchivePermissions(c.source, c.group_given);
  }
}

// The mask limits the group entry whether it comes before or after it: 6 & 5 is 4. Without a mask
// the entry counts in full. A named group does not stand in for the owning one, and an empty list
// gives no rights.
TEST(OwningGroupBitsOf, TheGroupEntryWithinTheMask) {
  EXPECT_EQ(OwningGroupBitsOf(ListBytes({{kGroupObj, 7, 0}, {kMask, 5, 0}})), 5u);
  EXPECT_EQ(OwningGroupBitsOf(ListBytes({{kMask, 5, 0}, {kGroupObj, 6, 0}})), 4u);
  EXPECT_EQ(OwningGroupBitsOf(ListBytes({{kGroupObj, 6, 0}})), 6u);
  EXPECT_EQ(OwningGroupBitsOf(ListBytes({{kGroup, 7, 3000}, {kMask, 7, 0}})), 0u);
  EXPECT_EQ(OwningGroupBitsOf(""), 0u);
}

}  // namespace
}  // namespace coffrelis
