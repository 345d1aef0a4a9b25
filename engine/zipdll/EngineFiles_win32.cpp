// The engine's file operations on Windows, through the wide functions of the
// Win32 API: every name the system may hold, in folders of any depth.
// rand_s, the C run time's (msvcrt.dll) call of the system's random source.
#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "EngineFiles.h"
#include "rules/PathRules.h"
#include "rules/PendingName.h"
#include "rules/WideText.h"

namespace coffrelis {

namespace {

// The system's explanation of an error code, on one line.
std::string SystemReason(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = length > 0 ? FromWindowsWide(text, length) : std::string();
  LocalFree(text);
  std::replace(reason.begin(), reason.end(), '\r', ' ');
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) reason.pop_back();
  return reason.empty() ? "erreur " + std::to_string(error) : reason;
}

std::string LastReason() { return SystemReason(GetLastError()); }

uint64_t Join(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochInFileTime = 116444736000000000;

int64_t UnixTimeOf(const FILETIME& time) {
  const int64_t ticks = static_cast<int64_t>(Join(time.dwHighDateTime, time.dwLowDateTime));
  const int64_t since_epoch = ticks - kUnixEpochInFileTime;
  return since_epoch >= 0 ? since_epoch / 10000000 : -((-since_epoch + 9999999) / 10000000);
}

// The identity of the open file: volume, file index, size and last write time.
bool IdentityOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info, auto& identity) {
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = Join(info.nFileIndexHigh, info.nFileIndexLow);
  identity.size = Join(info.nFileSizeHigh, info.nFileSizeLow);
  identity.last_write =
      Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  return true;
}

// Marks the open file to be deleted when its last handle closes (which the
// system does for a killed process too), or takes the mark off again.
bool MarkDeleteOnClose(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// Gives the open file the full path as its name, failing when an entry
// already holds that name.
bool RenameWithoutReplacing(HANDLE handle, const std::string& path) {
  const std::wstring wide = SystemPath(path);
  const size_t name_bytes = (wide.size() + 1) * sizeof(WCHAR);
  // The name follows the structure, from its last member on.
  std::vector<uint64_t> buffer((sizeof(FILE_RENAME_INFO) + name_bytes + 7) / 8);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes - sizeof(WCHAR));  // without the zero
  std::copy(wide.begin(), wide.end(), info->FileName);
  info->FileName[wide.size()] = L'\0';
  return SetFileInformationByHandle(handle, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size() * 8)) != 0;
}

// Errors by which a system or file system says it does not rename through a
// handle, where renaming by name may still work.
bool RenameNotUnderstood(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_NAME ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

bool NameTaken(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

// Random bytes for a pending name. The name need not be secret, only one
// that no person and no other writer picks: where the system gives no
// random bytes, the time, the process and a counter make one.
std::array<uint8_t, kPendingRandomLength> RandomBytes() {
  std::array<uint8_t, kPendingRandomLength> bytes{};
  bool random = true;
  for (uint8_t& byte : bytes) {
    unsigned int value = 0;
    random = random && rand_s(&value) == 0;
    byte = static_cast<uint8_t>(value);
  }
  if (random) return bytes;
  static std::atomic<uint64_t> counter{0};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return PendingRandomFromSeed(static_cast<uint64_t>(now.QuadPart) ^
                               (static_cast<uint64_t>(GetCurrentProcessId()) << 40) ^
                               (counter++ << 20));
}

}  // namespace

std::string NarrowToUtf8(const std::string& text) { return AnsiToUtf8(text); }

std::string Utf8ToNarrow(const std::string& text) { return Utf8ToAnsi(text); }

bool IsHiddenFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(ExactSystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

std::string EntryNameOf(const std::string& path) {
  // ZIP readers want UTF-8 names; a wide name can hold what UTF-8 cannot.
  return WellFormedUtf8(NameOf(path, kWindowsPaths));
}

// ---- SourceFile ----

SourceFile::~SourceFile() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

SourceFile::OpenResult SourceFile::Open(const std::string& path, std::string& reason) {
  // The very name listed: Windows would drop a last blank or dot, and open
  // another file. Where it cannot be given whole, the file is not opened.
  const std::wstring exact = ExactSystemPath(path);
  if (exact.empty()) {
    reason = SystemReason(ERROR_INVALID_NAME);
    return OpenResult::kFailed;
  }
  const DWORD attributes = GetFileAttributesW(exact.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    reason = LastReason();
    return OpenResult::kFailed;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return OpenResult::kNotRegular;
  const HANDLE handle = CreateFileW(exact.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    reason = LastReason();
    return OpenResult::kFailed;
  }
  handle_ = handle;
  // A device or a pipe under that name is no file to archive.
  if (GetFileType(handle) != FILE_TYPE_DISK) return OpenResult::kNotRegular;
  BY_HANDLE_FILE_INFORMATION opened;
  if (!IdentityOf(handle, opened, opened_)) {
    reason = LastReason();
    return OpenResult::kFailed;
  }
  if ((opened.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return OpenResult::kNotRegular;
  path_ = path;
  info_.size = opened_.size;
  info_.modified_unix = UnixTimeOf(opened.ftLastWriteTime);
  info_.external_attributes = opened.dwFileAttributes & 0xFF;  // the DOS attribute byte
  info_.access.list = AccessListOf(handle);
  return OpenResult::kOk;
}

bool SourceFile::Read(uint8_t* buffer, size_t capacity, size_t& got, std::string& reason) {
  DWORD read = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<size_t>(capacity, 1u << 30));
  if (!ReadFile(handle_, buffer, wanted, &read, nullptr)) {
    reason = LastReason();
    return false;
  }
  got = read;
  return true;
}

bool SourceFile::Rewind(std::string& reason) {
  if (SetFilePointerEx(handle_, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return true;
  reason = LastReason();
  return false;
}

bool SourceFile::Unchanged() const {
  // Both the open file and the entry under its name must still be what was
  // opened: a file rewritten in place, or replaced under the same name, is not.
  BY_HANDLE_FILE_INFORMATION info;
  Identity now_open, now_named;
  if (!IdentityOf(handle_, info, now_open)) return false;
  const HANDLE named = CreateFileW(ExactSystemPath(path_).c_str(), 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool named_known = IdentityOf(named, info, now_named);
  CloseHandle(named);
  return named_known && now_open == opened_ && now_named == opened_;
}

// ---- PendingArchive ----

PendingArchive::~PendingArchive() {
  // Closing the handle deletes a marked file.
  if (handle_ != nullptr) CloseHandle(handle_);
  if (!published_ && !delete_on_close_ && !temporary_path_.empty()) {
    SetFileAttributesW(SystemPath(temporary_path_).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(SystemPath(temporary_path_).c_str());
  }
}

bool PendingArchive::Create(const std::string& final_path, std::string& reason) {
  final_path_ = final_path;
  // A hidden temporary file beside the archive, which the program's own
  // scans never take (the engine refuses hidden files), under a name no
  // person would choose.
  const std::string folder = FolderOf(final_path, kWindowsPaths);
  // DELETE access: to mark it for deletion and to rename it through the
  // handle; WRITE_DAC: to give it its sources' access list (ApplyAccess),
  // left out where a server refuses it, so that the archive can still be
  // made when its sources need no list.
  DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC;
  for (unsigned attempt = 0;; ++attempt) {
    const std::string candidate = folder + PendingName(RandomBytes());
    const HANDLE handle = CreateFileW(SystemPath(candidate).c_str(), access, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      handle_ = handle;
      temporary_path_ = candidate;
      // Marked at once, so that a killed run leaves nothing. Where the file
      // system takes no mark, the destructor deletes the file by name.
      delete_on_close_ = MarkDeleteOnClose(handle, true);
      break;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && (access & WRITE_DAC) != 0) {
      access &= ~DWORD{WRITE_DAC};
      continue;
    }
    if (!NameTaken(error) || attempt == 100) {
      reason = SystemReason(error);
      return false;
    }
  }
  // The first bytes of every pending archive, by which a later run knows a
  // leftover as ours (rules/PendingName.h).
  const std::string_view start = PendingArchiveStart();
  return WriteAt(0, start.data(), start.size(), reason);
}

void PendingArchive::LimitAccessTo(const FileAccess& source) {
  access_ = access_known_ ? NarrowestAccess(access_, source) : source;
  access_known_ = true;
}

unsigned long PendingArchive::ApplyAccess() {
  // Sources that inherited all their entries leave the archive with those
  // its folder gave it: nothing to do then.
  return access_known_ ? GiveAccessList(handle_, access_.list) : ERROR_SUCCESS;
}

bool PendingArchive::Append(const void* data, size_t size, std::string& reason) {
  if (!WriteAt(size_, data, size, reason)) return false;
  size_ += size;
  return true;
}

bool PendingArchive::WriteAt(uint64_t offset, const void* data, size_t size, std::string& reason) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!WriteFile(handle_, bytes, chunk, &written, &at) || written == 0) {
      reason = written == 0 && GetLastError() == ERROR_SUCCESS ? SystemReason(ERROR_DISK_FULL)
                                                               : LastReason();
      return false;
    }
    bytes += written;
    size -= written;
    offset += written;
  }
  return true;
}

bool PendingArchive::ReadAt(uint64_t offset, void* buffer, size_t capacity, size_t& got,
                            std::string& reason) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(capacity, 1u << 30));
  if (!ReadFile(handle_, buffer, chunk, &read, &at)) {
    const DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) {
      reason = SystemReason(error);
      return false;
    }
  }
  got = read;
  return true;
}

bool PendingArchive::TruncateTo(uint64_t size, std::string& reason) {
  // The pending file never loses its first bytes (see Create).
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(std::max<uint64_t>(size, PendingArchiveStart().size()));
  if (!SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) {
    reason = LastReason();
    return false;
  }
  size_ = size;
  return true;
}

bool PendingArchive::Sync(std::string& reason) {
  if (FlushFileBuffers(handle_)) return true;
  reason = LastReason();
  return false;
}

PendingArchive::PublishResult PendingArchive::Publish(std::string& reason) {
  // An archive that could not be given an access list granting no more
  // than its sources' is not named.
  if (const DWORD error = ApplyAccess(); error != ERROR_SUCCESS) {
    reason = SystemReason(error);
    return PublishResult::kFailed;
  }
  // No longer hidden, while the mark still deletes it should the run be
  // killed; then kept, and named through the same handle, never replacing
  // an existing entry. Only a kill between the last two steps leaves the
  // temporary file behind.
  FILE_BASIC_INFO basic{};  // times left at zero stay as they are
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handle_, FileBasicInfo, &basic, sizeof basic) ||
      (delete_on_close_ && !MarkDeleteOnClose(handle_, false))) {
    reason = LastReason();
    return PublishResult::kFailed;
  }
  if (!RenameWithoutReplacing(handle_, final_path_)) {
    DWORD error = GetLastError();
    if (RenameNotUnderstood(error)) {
      // Renamed by name instead, once closed; the move never replaces an
      // existing entry, and returns once the new name is on disk.
      CloseHandle(handle_);
      handle_ = nullptr;
      delete_on_close_ = false;
      if (MoveFileExW(SystemPath(temporary_path_).c_str(), SystemPath(final_path_).c_str(),
                      MOVEFILE_WRITE_THROUGH)) {
        published_ = true;
        return PublishResult::kOk;
      }
      error = GetLastError();
    } else if (delete_on_close_ && !MarkDeleteOnClose(handle_, true)) {
      delete_on_close_ = false;
    }
    reason = SystemReason(error);
    return NameTaken(error) ? PublishResult::kNameTaken : PublishResult::kFailed;
  }
  // The new name on disk too.
  if (!FlushFileBuffers(handle_)) {
    reason = LastReason();
    // Not known to be on disk: the name is taken back rather than let the
    // source be deleted on its strength.
    if (!delete_on_close_ || !MarkDeleteOnClose(handle_, true)) {
      delete_on_close_ = false;
      temporary_path_ = final_path_;
    }
    return PublishResult::kFailed;
  }
  published_ = true;
  return PublishResult::kOk;
}

unsigned UsableCores() {
  // The process's affinity mask, as a job object or `start /affinity` sets it.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors == 0 ? 1 : info.dwNumberOfProcessors;
}

namespace {

// Converts universal to local time under the time zone's rules of that
// year; where the system has no rules by year, under its present ones.
bool LocalTimeUnderRulesOf(WORD year, const SYSTEMTIME& universal, SYSTEMTIME& local) {
  DYNAMIC_TIME_ZONE_INFORMATION zone;
  TIME_ZONE_INFORMATION rules;
  const bool by_year = GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
                       GetTimeZoneInformationForYear(year, &zone, &rules);
  return SystemTimeToTzSpecificLocalTime(by_year ? &rules : nullptr, &universal, &local) != 0;
}

}  // namespace

zip::LocalTime LocalTimeOf(int64_t unix_time) {
  const uint64_t ticks = static_cast<uint64_t>(unix_time * 10000000 + kUnixEpochInFileTime);
  const FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  // The time zone's rules for that date: a winter file archived in summer
  // keeps its winter offset, and a file of a year whose rules were other
  // (the United States' before 2007) gets that year's, as localtime gives
  // them elsewhere.
  SYSTEMTIME universal;
  SYSTEMTIME parts;
  if (!FileTimeToSystemTime(&utc, &universal) ||
      !LocalTimeUnderRulesOf(universal.wYear, universal, parts)) {
    return {};
  }
  // Around the new year the local date may fall in the next or the last
  // year, whose rules then tell.
  if (parts.wYear != universal.wYear && !LocalTimeUnderRulesOf(parts.wYear, universal, parts)) {
    return {};
  }
  return {parts.wYear - 1900, parts.wMonth - 1, parts.wDay,
          parts.wHour,        parts.wMinute,    parts.wSecond};
}

}  // namespace coffrelis
