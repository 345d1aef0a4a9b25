// Sets and reads a file's access list in the SDDL text form, for the
// end-to-end tests of the Windows program under Wine:
//   sddl get PATH        prints the file's DACL ("D:P(A;;FA;;;SID)...")
//   sddl set PATH SDDL   gives the file the DACL of SDDL, shut off from its
//                        folder's inherited entries when SDDL says "D:P"
//   sddl user            prints the running user's SID
//   sddl archive FRESH SOURCE...
//                        prints the DACL the engine gives an archive of the
//                        sources, all in SDDL, FRESH being what the
//                        archive's folder gave it (the engine's own code:
//                        for the cases Wine cannot keep)
//   sddl trust FILE FOLDER
//                        prints "trusted", or why a run with an
//                        administrator's rights refuses a file of the
//                        descriptor FILE (owner and DACL, in SDDL) in a
//                        folder of FOLDER (the program's own code)
//   sddl elevated        prints whether the program would take its run
//                        for one with an administrator's rights, and what
//                        the token and the system say
//   sddl check PATH      prints "trusted", or why a run with an
//                        administrator's rights refuses the file at PATH,
//                        held open as the program holds it
//   sddl load PATH       holds the library at PATH so, then loads it, and
//                        prints "loaded" or the loader's error
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>

#include "FileAccess.h"
#include "platform/Trust_win32.h"
#include "rules/ElevatedTrust.h"

namespace {

struct LocalDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
template <typename T>
using LocalPointer = std::unique_ptr<T, LocalDeleter>;

int Fail(const char* what, DWORD error) {
  std::fprintf(stderr, "%s: error %lu\n", what, error);
  return 1;
}

// SDDL and SIDs are ASCII.
void PrintLine(const wchar_t* text) {
  std::string line;
  for (; *text != L'\0'; ++text) line += static_cast<char>(*text);
  std::printf("%s\n", line.c_str());
}

int PrintDacl(const void* descriptor) {
  wchar_t* raw_text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          const_cast<void*>(descriptor), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &raw_text,
          nullptr)) {
    return Fail("ConvertSecurityDescriptorToStringSecurityDescriptorW", GetLastError());
  }
  const LocalPointer<wchar_t> text(raw_text);
  PrintLine(text.get());
  return 0;
}

int Get(wchar_t* path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, &dacl, nullptr, &raw);
  if (error != ERROR_SUCCESS) return Fail("GetNamedSecurityInfoW", error);
  const LocalPointer<void> descriptor(raw);
  return PrintDacl(descriptor.get());
}

LocalPointer<void> Parsed(const wchar_t* sddl);

// Wine's parser gives "D:NO_ACCESS_CONTROL" an empty DACL, which lets no
// one in, where Windows gives none, which lets everyone in: made here, with
// the owner of what comes before it.
LocalPointer<void> WithoutDacl(const std::wstring& before) {
  const size_t size = SECURITY_DESCRIPTOR_MIN_LENGTH + SECURITY_MAX_SID_SIZE;
  LocalPointer<void> descriptor(LocalAlloc(LPTR, size));
  if (descriptor == nullptr ||
      !InitializeSecurityDescriptor(descriptor.get(), SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(descriptor.get(), TRUE, nullptr, FALSE)) {
    return nullptr;
  }
  if (!before.empty()) {
    const LocalPointer<void> owned = Parsed(before.c_str());
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (owned == nullptr || !GetSecurityDescriptorOwner(owned.get(), &owner, &defaulted) ||
        owner == nullptr) {
      return nullptr;
    }
    PSID copy = static_cast<char*>(descriptor.get()) + SECURITY_DESCRIPTOR_MIN_LENGTH;
    if (!CopySid(SECURITY_MAX_SID_SIZE, copy, owner) ||
        !SetSecurityDescriptorOwner(descriptor.get(), copy, FALSE)) {
      return nullptr;
    }
  }
  return descriptor;
}

LocalPointer<void> Parsed(const wchar_t* sddl) {
  const std::wstring text(sddl);
  const std::wstring no_dacl = L"D:NO_ACCESS_CONTROL";
  if (text.size() >= no_dacl.size() &&
      text.compare(text.size() - no_dacl.size(), no_dacl.size(), no_dacl) == 0) {
    return WithoutDacl(text.substr(0, text.size() - no_dacl.size()));
  }
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr)) {
    return nullptr;
  }
  return LocalPointer<void>(raw);
}

int Set(wchar_t* path, const wchar_t* sddl) {
  const LocalPointer<void> descriptor = Parsed(sddl);
  if (descriptor == nullptr) {
    return Fail("ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError());
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorControl(descriptor.get(), &control, &revision)) {
    return Fail("GetSecurityDescriptorDacl", GetLastError());
  }
  const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) != 0
                                              ? PROTECTED_DACL_SECURITY_INFORMATION
                                              : UNPROTECTED_DACL_SECURITY_INFORMATION;
  const DWORD error =
      SetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr,
                            nullptr, present ? dacl : nullptr, nullptr);
  return error == ERROR_SUCCESS ? 0 : Fail("SetNamedSecurityInfoW", error);
}

// The sources' access as the engine gathers it, one source at a time; the
// archive keeps what its folder gave it when they own no list.
int Archive(const wchar_t* fresh_sddl, wchar_t** sources, int count) {
  const LocalPointer<void> fresh = Parsed(fresh_sddl);
  if (fresh == nullptr)
    return Fail("ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError());
  coffrelis::FileAccess access;
  for (int index = 0; index < count; ++index) {
    const LocalPointer<void> source = Parsed(sources[index]);
    if (source == nullptr)
      return Fail("ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError());
    coffrelis::FileAccess one;
    one.list = coffrelis::AccessListFromDescriptor(source.get());
    access = index == 0 ? one : coffrelis::NarrowestAccess(access, one);
  }
  if (access.list.kind == coffrelis::AccessList::Kind::kNone) return PrintDacl(fresh.get());
  const std::string descriptor = coffrelis::DescriptorFor(access.list, fresh.get());
  if (descriptor.empty()) return Fail("DescriptorFor", 0);
  return PrintDacl(descriptor.data());
}

int Trust(const wchar_t* file_sddl, const wchar_t* folder_sddl) {
  const LocalPointer<void> file = Parsed(file_sddl);
  const LocalPointer<void> folder = Parsed(folder_sddl);
  if (file == nullptr || folder == nullptr) {
    return Fail("ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError());
  }
  const std::string why =
      coffrelis::WhyElevatedMustNotTrust(coffrelis::platform::ObjectSecurityOf(file.get()),
                                         coffrelis::platform::ObjectSecurityOf(folder.get()));
  std::printf("%s\n", why.empty() ? "trusted" : why.c_str());
  return 0;
}

// Also what the token says of itself: its elevation and its type
// (1 default, 2 full, 3 limited).
int Elevated() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    return Fail("OpenProcessToken", GetLastError());
  }
  const std::unique_ptr<void, decltype(&CloseHandle)> token(raw_token, &CloseHandle);
  TOKEN_ELEVATION elevation{};
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) ||
      !GetTokenInformation(token.get(), TokenElevationType, &type, sizeof type, &size)) {
    return Fail("GetTokenInformation", GetLastError());
  }
  std::printf("%s (token elevated %lu, type %d, administrators %s, wine %s)\n",
              coffrelis::platform::RunIsElevated() ? "elevated" : "not elevated",
              elevation.TokenIsElevated, static_cast<int>(type),
              coffrelis::platform::TokenHasAdministratorsRights() ? "yes" : "no",
              coffrelis::platform::RunsUnderWine() ? "yes" : "no");
  return 0;
}

int Check(const wchar_t* path) {
  coffrelis::platform::TrustedHold held;
  std::string why;
  std::wstring wide(path);
  std::string narrow;
  for (wchar_t c : wide) narrow += static_cast<char>(c);  // the tests' paths are ASCII
  const coffrelis::platform::Holding holding = coffrelis::platform::HoldTrusted(narrow, held, why);
  std::printf("%s\n", holding == coffrelis::platform::Holding::kTrusted ? "trusted" : why.c_str());
  return 0;
}

int LoadHeld(const wchar_t* path) {
  coffrelis::platform::TrustedHold held;
  std::string why;
  std::string narrow;
  for (const wchar_t* c = path; *c != L'\0'; ++c) narrow += static_cast<char>(*c);
  coffrelis::platform::HoldTrusted(narrow, held, why);
  if (held.file == nullptr) return Fail("not held", 0);
  const HMODULE module = LoadLibraryExW(
      path, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return Fail("LoadLibraryExW", GetLastError());
  FreeLibrary(module);
  std::printf("loaded\n");
  return 0;
}

int User() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    return Fail("OpenProcessToken", GetLastError());
  }
  const std::unique_ptr<void, decltype(&CloseHandle)> token(raw_token, &CloseHandle);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return Fail("GetTokenInformation", GetLastError());
  }
  wchar_t* raw_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &raw_text)) {
    return Fail("ConvertSidToStringSidW", GetLastError());
  }
  const LocalPointer<wchar_t> text(raw_text);
  PrintLine(text.get());
  return 0;
}

}  // namespace

int main() {
  int count = 0;
  const LocalPointer<wchar_t*> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  wchar_t** argv = arguments.get();
  const std::wstring command = count > 1 ? argv[1] : L"";
  if (command == L"get" && count == 3) return Get(argv[2]);
  if (command == L"set" && count == 4) return Set(argv[2], argv[3]);
  if (command == L"user" && count == 2) return User();
  if (command == L"archive" && count >= 4) return Archive(argv[2], argv + 3, count - 3);
  if (command == L"trust" && count == 4) return Trust(argv[2], argv[3]);
  if (command == L"elevated" && count == 2) return Elevated();
  if (command == L"check" && count == 3) return Check(argv[2]);
  if (command == L"load" && count == 3) return LoadHeld(argv[2]);
  std::fprintf(stderr,
               "usage: sddl get PATH | sddl set PATH SDDL | sddl user"
               " | sddl archive FRESH SOURCE... | sddl trust FILE FOLDER | sddl elevated"
               " | sddl check PATH | sddl load PATH\n");
  return 2;
}
