// What the kind of a file system, and the way /proc is mounted, tell about
// the programs that may have a file open. Plain text and numbers: the rules
// hold on any host, and the platform layer feeds them what the system says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace coffrelis {

// True when a write lease refused on this file system means that another
// program has the file open, and a granted one that no other program has:
// the kernel's own rules, on every file system it runs itself. Not so where
// the file lives on a server that other machines reach (NFS, SMB, Ceph, 9p,
// AFS, Lustre, GPFS, cluster file systems such as OCFS2 and GFS2, and FUSE
// mounts of network file systems such as sshfs): their clients refuse a
// lease whenever the server has not delegated the file to them, whoever has
// it open, and other machines' programs are out of sight anyway.
// file_system_magic is statfs's f_type; mount_type the mount table's type
// of the file's mount ("ext4", "fuse.sshfs"), empty when unknown.
bool LeasesTellWhoHasTheFileOpen(uint64_t file_system_magic, std::string_view mount_type);

// One line of /proc/<pid>/mountinfo, what the rules here need of it.
struct MountInfoLine {
  uint64_t mount_id = 0;
  std::string type;           // "ext4", "fuse.sshfs", "proc"
  std::string super_options;  // "rw,hidepid=invisible"
};

// The line parsed; nothing when it is not a mountinfo line.
std::optional<MountInfoLine> ParseMountInfoLine(std::string_view line);

// True when a proc file system mounted with these options may hide some
// processes from some users altogether (hidepid=invisible or ptraceable):
// then no look through it can prove that no process holds a file. Processes
// merely shut off (hidepid=noaccess) are still listed.
bool ProcMayHideProcesses(std::string_view super_options);

}  // namespace coffrelis
