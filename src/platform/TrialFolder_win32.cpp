// A folder of a trial load's own: private, of a new name, removed with all
// it holds.
#include "platform/TrialFolder_win32.h"

#include <sddl.h>

#include <vector>

#include "platform/Files_win32.h"

namespace coffrelis::platform {

namespace {

// The security of a folder of the running user's alone (and SYSTEM's), shut
// off from what its parent would give: a folder under C:\Windows\Temp, say,
// where every user may create files.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    const HandleCloser closer{token};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> user(size > 0 ? size : 1);
    wchar_t* sid = nullptr;
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      return;
    }
    const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                         &descriptor_, nullptr);
  }
  ~PrivateSecurity() { LocalFree(descriptor_); }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // Null when it could not be made.
  SECURITY_ATTRIBUTES* Attributes() {
    attributes_ = {sizeof attributes_, descriptor_, FALSE};
    return descriptor_ != nullptr ? &attributes_ : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Removes every entry of the folder, and the folder: files deleted, folders
// emptied first, links removed and never followed.
void RemoveFolder(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring entry = folder + L"\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(entry.c_str());
      } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        RemoveDirectoryW(entry.c_str());
      } else {
        RemoveFolder(entry);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

}  // namespace

std::unique_ptr<TrialFolder> TrialFolder::Make(DWORD& error) {
  PrivateSecurity security;
  error = ERROR_ACCESS_DENIED;
  if (security.Attributes() == nullptr) return nullptr;
  wchar_t temporary[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
  const std::wstring parents[] = {
      length > 0 && length <= MAX_PATH ? std::wstring(temporary, length) : std::wstring(),
      SystemPath(FolderOf(ExecutablePath()))};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t seed = static_cast<uint64_t>(now.QuadPart) ^ (uint64_t{GetCurrentProcessId()} << 32);
  for (const std::wstring& parent : parents) {
    if (parent.empty()) continue;
    for (int attempt = 0; attempt < 16; ++attempt) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      wchar_t name[17];
      for (int i = 0; i < 16; ++i) name[i] = L"0123456789abcdef"[(seed >> (4 * i)) & 15];
      name[16] = L'\0';
      std::wstring path = parent;
      if (path.back() != L'\\') path += L'\\';
      path += L".coffrelis-trial-";
      path += name;
      if (CreateDirectoryW(path.c_str(), security.Attributes())) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
        return std::unique_ptr<TrialFolder>(new TrialFolder(std::move(path)));
      }
      error = GetLastError();
      if (error != ERROR_ALREADY_EXISTS) break;
    }
  }
  return nullptr;
}

TrialFolder::~TrialFolder() { RemoveFolder(path_); }

std::wstring TrialFolder::NarrowablePath() const {
  const auto ascii = [](const std::wstring& text) {
    for (const wchar_t unit : text) {
      if (unit >= 0x80) return false;
    }
    return true;
  };
  if (ascii(path_)) return path_;
  std::wstring short_path(32768, L'\0');
  const DWORD length =
      GetShortPathNameW(path_.c_str(), short_path.data(), static_cast<DWORD>(short_path.size()));
  if (length == 0 || length >= short_path.size()) return path_;
  short_path.resize(length);
  return ascii(short_path) ? short_path : path_;
}

}  // namespace coffrelis::platform
