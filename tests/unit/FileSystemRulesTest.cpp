#include <gtest/gtest.h>

#include "rules/FileSystemRules.h"

namespace coffrelis {
namespace {

TEST(FileSystemRules, LeasesAreTrustedWhereverTheKernelAloneDecides) {
  const struct {
    uint64_t magic;
    const char* type;
    bool trusted;
  } cases[] = {
      // Local file systems, those of the kernel and those of FUSE servers.
      {0xEF53, "ext4", true},
      {0x58465342, "xfs", true},
      {0x9123683E, "btrfs", true},
      {0x01021994, "tmpfs", true},
      {0x858458F6, "ramfs", true},
      {0x4D44, "vfat", true},
      {0x2011BAB0, "exfat", true},
      {0x7366746E, "ntfs3", true},
      {0x2FC12FC1, "zfs", true},
      {0xF2F52010, "f2fs", true},
      {0x794C7630, "overlay", true},
      {0x65735546, "fuseblk", true},  // ntfs-3g, exfat-fuse
      {0x65735546, "fuse", true},
      {0x65735546, "fuse.encfs", true},
      {0x65735546, "", true},  // no mount table to ask
      {0x12345678, "", true},  // a file system no one has listed yet
      // Network and cluster file systems, by their magic or their name.
      {0x6969, "nfs", false},
      {0x6969, "nfs4", false},
      {0x6969, "", false},
      {0xFF534D42, "cifs", false},
      {0xFE534D42, "smb3", false},
      {0x00C36400, "ceph", false},
      {0x01021997, "9p", false},
      {0x5346414F, "afs", false},
      {0x0BD00BD0, "lustre", false},
      {0x47504653, "gpfs", false},
      {0x7461636F, "ocfs2", false},
      {0x01161970, "gfs2", false},
      {0x786F4256, "vboxsf", false},
      {0x12345678, "nfs4", false},  // a magic unknown here, the name known
      // FUSE servers of network file systems, as the mount table names them.
      {0x65735546, "fuse.sshfs", false},
      {0x65735546, "fuse.s3fs", false},
      {0x65735546, "fuse.rclone", false},
      {0x65735546, "fuse.glusterfs", false},
      {0x65735546, "fuse.ceph-fuse", false},
      {0x65735546, "fuseblk.sshfs", false},
      {0x65735546, "fuse.sshfsx", true},  // the whole name counts
      {0x65735546, "sshfs", true},        // not a FUSE type: no such kernel file system
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LeasesTellWhoHasTheFileOpen(c.magic, c.type), c.trusted)
        << std::hex << c.magic << " " << c.type;
  }
}

TEST(FileSystemRules, ReadsTheTypeAndOptionsOfAMountInfoLine) {
  const struct {
    const char* line;
    std::optional<MountInfoLine> parsed;
  } cases[] = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n",
       MountInfoLine{36, "ext3", "rw,errors=continue"}},
      {"50 32 7:0 / /tmp/m rw,nosuid - fuseblk /dev/loop0 rw,user_id=0,allow_other",
       MountInfoLine{50, "fuseblk", "rw,user_id=0,allow_other"}},
      {"22 1 0:5 / /proc rw,nosuid shared:12 master:3 - proc proc rw,hidepid=invisible",
       MountInfoLine{22, "proc", "rw,hidepid=invisible"}},
      {"7 1 0:44 / /srv/a\\040b rw - fuse.sshfs me@host:/x rw,user_id=1000",
       MountInfoLine{7, "fuse.sshfs", "rw,user_id=1000"}},
      {"", std::nullopt},
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime ext3 /dev/root rw", std::nullopt},  // no separator
      {"36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root", std::nullopt},           // cut short
      {"x 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw", std::nullopt},
      {"36 35 98:0 /mnt1 /mnt2 rw -  /dev/root rw", std::nullopt},  // no type
  };
  for (const auto& c : cases) {
    const std::optional<MountInfoLine> parsed = ParseMountInfoLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->mount_id, c.parsed->mount_id) << c.line;
    EXPECT_EQ(parsed->type, c.parsed->type) << c.line;
    EXPECT_EQ(parsed->super_options, c.parsed->super_options) << c.line;
  }
}

TEST(FileSystemRules, ProcHidesProcessesOnlyWhenMountedToMakeThemInvisible) {
  const struct {
    const char* options;
    bool hides;
  } cases[] = {
      {"rw", false},
      {"rw,hidepid=0", false},
      {"rw,hidepid=off", false},
      {"rw,hidepid=1", false},  // listed, their folders closed
      {"rw,hidepid=noaccess,gid=4", false},
      {"rw,hidepid=2", true},
      {"rw,hidepid=invisible", true},
      {"rw,hidepid=4", true},
      {"rw,hidepid=ptraceable", true},
      {"hidepid=invisible,rw", true},
      {"rw,subset=pid,hidepid=2", true},
      {"rw,hidepid=7", true},  // a value not known here: nothing is taken for granted
      {"rw,subset=pid", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcMayHideProcesses(c.options), c.hides) << c.options;
}

}  // namespace
}  // namespace coffrelis
