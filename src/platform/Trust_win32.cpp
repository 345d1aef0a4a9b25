// What a run may trust on Windows: whatever the system lets it open, but in
// a run with an administrator's rights, only files that Administrators,
// SYSTEM and TrustedInstaller alone can change, in a folder where no one
// else can put a file (rules/ElevatedTrust.h).
#include "platform/Trust_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <map>
#include <vector>

#include "platform/Files_win32.h"
#include "rules/ConsoleCharset.h"

namespace coffrelis::platform {

std::unique_ptr<HeldFile> HeldFile::Open(const std::string& path) {
  // Only the name is kept: each use opens it again, as the system allows.
  return std::unique_ptr<HeldFile>(new HeldFile(path, -1));
}

HeldFile::~HeldFile() = default;

std::vector<std::string> WhyRootMustNotTrustProgramFolder() { return {}; }
namespace {

struct LocalDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

// Refusals of this run, by path: a job file refused when it was read stays
// refused, whatever it is later.
std::map<std::string, std::string>& Refusals() {
  static std::map<std::string, std::string> refusals;
  return refusals;
}

std::string SidText(PSID sid) {
  wchar_t* raw = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &raw)) return std::string();
  const std::unique_ptr<wchar_t, LocalDeleter> text(raw);
  return FromWindowsWide(text.get());
}

// The owner and DACL of the open handle; false with the system's error.
bool SecurityOfHandle(HANDLE handle, ObjectSecurity& security, DWORD& error) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  error = GetSecurityInfo(handle, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &raw);
  if (error != ERROR_SUCCESS) return false;
  const std::unique_ptr<void, LocalDeleter> descriptor(raw);
  security = ObjectSecurityOf(descriptor.get());
  return true;
}

// The handle's file's full path, as the system names it now; empty when
// it cannot be had.
std::wstring FinalPath(HANDLE handle) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return std::wstring();
    if (length < path.size()) return std::wstring(path.data(), length);
    path.resize(length + 1);
  }
}

std::string Refusal(const std::string& path, const std::string& why) {
  return path + why + ", refus" E_ACUTE " pour un programme lanc" E_ACUTE " en administrateur";
}

// Checks the held file and the folder it lies in, which it holds too;
// empty when both may be trusted.
std::string WhyNotTrusted(TrustedHold& held) {
  DWORD error = 0;
  ObjectSecurity file;
  if (!SecurityOfHandle(held.file.get(), file, error)) {
    return " : droits illisibles (" + SystemReason(error) + ")";
  }
  // The folder of the file as the handle has it, held so that it cannot be
  // renamed; then the file must still be named within it.
  const std::wstring named = FinalPath(held.file.get());
  const size_t last = named.find_last_of(L'\\');
  if (last == std::wstring::npos) return " : dossier introuvable";
  held.folder.reset(CreateFileW(named.substr(0, last).c_str(), READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (held.folder.get() == INVALID_HANDLE_VALUE) {
    held.folder.release();
    return " : dossier illisible (" + SystemReason(GetLastError()) + ")";
  }
  const std::wstring folder_named = FinalPath(held.folder.get());
  if (FinalPath(held.file.get()) != named || folder_named != named.substr(0, last)) {
    return " : d" E_ACUTE "plac" E_ACUTE " pendant sa v" E_ACUTE "rification";
  }
  ObjectSecurity folder;
  if (!SecurityOfHandle(held.folder.get(), folder, error)) {
    return " : droits du dossier illisibles (" + SystemReason(error) + ")";
  }
  return WhyElevatedMustNotTrust(file, folder);
}

}  // namespace

bool RunsUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool TokenHasAdministratorsRights() {
  static const bool elevated = [] {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return true;
    const OwnedHandle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<DWORD> user_memory(size / sizeof(DWORD) + 1);
    auto* user = reinterpret_cast<TOKEN_USER*>(user_memory.data());
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user, size, &size)) return true;
    if (IsWellKnownSid(user->User.Sid, WinLocalSystemSid)) return true;
    // Enabled only in an elevated token: a filtered one has it for denying.
    std::vector<DWORD> sid_memory(SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1);
    DWORD sid_size = SECURITY_MAX_SID_SIZE;
    BOOL member = FALSE;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid_memory.data(), &sid_size) ||
        !CheckTokenMembership(nullptr, sid_memory.data(), &member)) {
      return true;  // what cannot be told is taken the safe way
    }
    return member != FALSE;
  }();
  return elevated;
}

// Wine gives every program a full administrator's token, whoever runs it:
// there the token tells nothing, and Unix's owners and modes guard the
// files. Windows' own ntdll has no such export, and only an administrator
// could change it.
bool RunIsElevated() { return TokenHasAdministratorsRights() && !RunsUnderWine(); }

ObjectSecurity ObjectSecurityOf(const void* descriptor) {
  ObjectSecurity security;
  auto* sd = const_cast<void*>(descriptor);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted)) security.owner = SidText(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    security.has_dacl = false;
    return security;
  }
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* raw = nullptr;
    AccessEntry entry;
    if (!GetAce(dacl, index, &raw)) {
      entry.sid = "?";  // unreadable: taken as granting anyone anything
      entry.rights = GENERIC_ALL;
      security.entries.push_back(entry);
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    entry.rights = allowed->Mask;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        entry.sid = SidText(const_cast<DWORD*>(&allowed->SidStart));
        break;
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        entry.kind = AccessEntry::Kind::kDeny;
        break;
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        entry.sid = "?";  // granting, to a SID not read here: trusted never
        break;
      default:
        entry.kind = AccessEntry::Kind::kOther;
    }
    if (entry.kind == AccessEntry::Kind::kAllow && entry.sid.empty()) entry.sid = "?";
    security.entries.push_back(entry);
  }
  return security;
}

Holding HoldForElevatedRun(const std::string& path, TrustedHold& held, std::string& why) {
  if (!RunIsElevated()) return Holding::kNotElevated;
  return HoldTrusted(path, held, why);
}

Holding HoldTrusted(const std::string& path, TrustedHold& held, std::string& why) {
  held.path = path;
  if (path.find_first_of("\\/:") == std::string::npos) {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
      why = path + " : " + SystemReason(GetLastError());
      return Holding::kMissing;
    }
    held.path = FromWindowsWide(system, length) + "\\" + path;
  }
  held.file.reset(CreateFileW(SystemPath(held.path).c_str(), GENERIC_READ | READ_CONTROL,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  if (held.file.get() == INVALID_HANDLE_VALUE) {
    held.file.release();
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      why = held.path + " : " + SystemReason(error);
      return Holding::kMissing;
    }
    // Held open for writing by another program, say.
    why = Refusal(held.path, " : " + SystemReason(error));
  } else {
    const std::string not_trusted = WhyNotTrusted(held);
    if (not_trusted.empty()) return Holding::kTrusted;
    why = Refusal(held.path, not_trusted);
  }
  Refusals()[path] = why;
  return Holding::kRefused;
}

std::vector<std::string> WhyRootMustNotTrust(const HeldFile& file) {
  const auto kept = Refusals().find(file.Path());
  if (kept != Refusals().end()) return {kept->second};
  TrustedHold held;
  std::string why;
  if (HoldForElevatedRun(file.Path(), held, why) == Holding::kRefused) return {why};
  return {};
}

}  // namespace coffrelis::platform
