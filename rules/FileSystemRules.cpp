#include "rules/FileSystemRules.h"

#include <array>
#include <vector>

namespace coffrelis {

namespace {

// statfs's f_type of network and cluster file systems run by the kernel,
// and of the shared folders of virtual machines, whose host's programs no
// lease sees.
constexpr std::array<uint64_t, 23> kSharedFileSystemMagics = {
    0x6969,      // NFS
    0x517B,      // smbfs, the old SMB client
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2 and SMB3 (smb3)
    0x00C36400,  // Ceph
    0x01021997,  // 9p
    0x5346414F,  // AFS (OpenAFS, kAFS)
    0x6B414653,  // kAFS's dynamic root
    0x0BD00BD0,  // Lustre
    0x47504653,  // GPFS (IBM Storage Scale)
    0x7461636F,  // OCFS2
    0x01161970,  // GFS2
    0x61636673,  // ACFS (Oracle's cluster file system)
    0x73757245,  // Coda
    0x564C,      // NCP (NetWare)
    0x20030528,  // OrangeFS (PVFS2)
    0x19830326,  // BeeGFS
    0x013111A8,  // IBRIX
    0xAAD7AAEA,  // PanFS (Panasas)
    0xBEEFDEAD,  // StorNext
    0x7C7C6673,  // Parallels shared folders
    0xBACBACBC,  // VMware shared folders
    0x786F4256,  // VirtualBox shared folders
};

// The same file systems as the mount table names them, and FUSE servers of
// network file systems ("fuse.<name>" or "fuseblk.<name>").
constexpr std::array<std::string_view, 21> kSharedKernelTypes = {
    "nfs",   "nfs4",     "cifs",  "smb3",   "smbfs",  "ceph",   "9p",
    "afs",   "lustre",   "gpfs",  "ocfs2",  "gfs2",   "acfs",   "coda",
    "ncpfs", "orangefs", "pvfs2", "beegfs", "prl_fs", "vmhgfs", "vboxsf"};
constexpr std::array<std::string_view, 20> kSharedFuseServers = {
    "sshfs",    "s3fs",   "gcsfuse",  "rclone",     "glusterfs", "ceph-fuse", "curlftpfs",
    "smbnetfs", "davfs",  "davfs2",   "gvfsd-fuse", "mfs",       "moosefs",   "lizardfs",
    "juicefs",  "goofys", "blobfuse", "blobfuse2",  "afpfs",     "cvmfs2"};

template <typename Table, typename Value>
bool Lists(const Table& table, const Value& value) {
  for (const auto& entry : table) {
    if (entry == value) return true;
  }
  return false;
}

// The server's name of a FUSE mount type: "sshfs" of "fuse.sshfs".
std::string_view FuseServer(std::string_view type) {
  for (const std::string_view prefix : {"fuse.", "fuseblk."}) {
    if (type.substr(0, prefix.size()) == prefix) return type.substr(prefix.size());
  }
  return {};
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(separator, start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    parts.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return parts;
}

bool ParseNumber(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

bool LeasesTellWhoHasTheFileOpen(uint64_t file_system_magic, std::string_view mount_type) {
  if (Lists(kSharedFileSystemMagics, file_system_magic)) return false;
  if (Lists(kSharedKernelTypes, mount_type)) return false;
  const std::string_view server = FuseServer(mount_type);
  return server.empty() || !Lists(kSharedFuseServers, server);
}

std::optional<MountInfoLine> ParseMountInfoLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::vector<std::string_view> fields = Split(line, ' ');
  // id, parent, device, root, mount point, options, optional fields, "-",
  // type, source, super options.
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  MountInfoLine parsed;
  if (separator + 4 != fields.size() || !ParseNumber(fields[0], parsed.mount_id) ||
      fields[separator + 1].empty()) {
    return std::nullopt;
  }
  parsed.type = std::string(fields[separator + 1]);
  parsed.super_options = std::string(fields[separator + 3]);
  return parsed;
}

bool ProcMayHideProcesses(std::string_view super_options) {
  for (const std::string_view option : Split(super_options, ',')) {
    constexpr std::string_view kHidePid = "hidepid=";
    if (option.substr(0, kHidePid.size()) != kHidePid) continue;
    const std::string_view value = option.substr(kHidePid.size());
    if (value != "0" && value != "off" && value != "1" && value != "noaccess") return true;
  }
  return false;
}

}  // namespace coffrelis
