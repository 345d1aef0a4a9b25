// What a run as root may trust: a file or folder no other user can change.
// Plain rules on owners, modes and path text; the platform layer applies
// them to the very files it opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coffrelis {

// What a root run checks: the file it uses, or a folder on the way to it.
enum class TrustedKind { kFile, kFolder };

// Why root must not trust a file or folder of that owner and mode (POSIX
// bits), or empty when no other user can change it: it must be root's, and
// neither its group nor others may write it. A folder writable by others
// may still be trusted with the sticky bit: then only an entry's owner, root
// here, can rename or remove root's entries in it.
std::string_view DistrustReason(uint32_t owner, uint32_t mode, TrustedKind kind);

// Why a file's real location cannot be checked (it was moved or removed
// while it was being checked, or the system gave no full path of it).
extern const char kLocationUnknown[];

// The line that names what root refuses and why, without the line break.
std::string RootRefusal(std::string_view subject, std::string_view why);

// The folder names of an absolute path that names no folder twice ("/a/b/c"
// gives "a", "b", "c"), to be opened one by one from "/". Nothing for a
// relative path, an empty name, "." or "..", or the system's mark of a
// removed file (" (deleted)").
std::optional<std::vector<std::string>> PathComponents(std::string_view path);

}  // namespace coffrelis
