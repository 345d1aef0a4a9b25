// Who else may have a file open, for a deletion that no lease vouches for:
// what /proc shows of every other process, and what the mount table says of
// the file system. Linux only, used by Deleting_posix.cpp.
#pragma once

#include <sys/stat.h>

#include <string>

namespace coffrelis::platform {

// The mount table's type of the mount that fd's file lies on ("ext4",
// "fuse.sshfs"); empty when it cannot be told.
std::string MountTypeOf(int fd);

// What a look at every other process found about one file.
struct HoldersFound {
  bool proven_free = false;  // no other process has it open or mapped
  std::string why;           // otherwise: who has it, or why nothing is proven
};

// Looks through /proc at every descriptor of every thread of every process
// but this one, and at every process's memory maps, for the file given by
// its identity (st_dev, st_ino). Proven free only when every process could
// be seen and looked at: /proc is this process's own, mounted without
// hiding any, and no process's descriptors or maps were shut off.
HoldersFound LookForHolders(const struct stat& file);

}  // namespace coffrelis::platform
