// The trial load of a library in a child process. Whatever the library does
// while it is loaded, asked its version, asked for an archive and unloaded
// there (a crash, a hang, an exit of its own), the run goes on, learns why,
// and refuses the library. A library that cannot be tried is refused too.
//
// Windows has no fork: the child is the program itself, started again with
// no argument, whose start-up finds in its environment the value of a
// handle it inherited, a section of shared memory the parent wrote the
// request into. The command line stays the job's name alone, which no job
// name can turn into a trial; a variable set by hand names no such section
// in a new process, and the run goes on as an ordinary one.
#include "platform/Trial_win32.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/Files_win32.h"
#include "platform/TrialFolder_win32.h"
#include "rules/ConsoleCharset.h"

namespace coffrelis::platform {

namespace {

// How long the child may take to load, exercise and unload the library. A
// sound engine needs well under a second for it, on any machine however
// loaded; one that has not ended by then is taken for one that never will.
constexpr DWORD kTrialTimeLimitSeconds = 30;

// The child's exit statuses: unlike 0 or 1, not what a library that ends
// the process by itself is likely to give, nor an exception's code.
constexpr DWORD kTrialPassed = 100;
constexpr DWORD kTrialRefused = 101;  // the loader's reason is in the request
constexpr DWORD kTrialStopped = 102;  // given by the parent past the time limit

// The variable that gives the child the handle of its request.
constexpr wchar_t kTrialVariable[] = L"COFFRELIS_TRIAL_LOAD_REQUEST";

constexpr char kTrialMark[16] = "Coffrelis trial";

// What the parent asks and the child answers, in the shared section.
struct TrialRequest {
  char mark[sizeof kTrialMark];
  DWORD search;
  wchar_t library[32768];
  uint64_t exercise;  // the exercise's offset in the program's image, 0 for none
  wchar_t folder[32768];
  char said[1024];  // the child's loader's reason, UTF-8, ended by a NUL
};

// A view of a section, unmapped when destroyed.
struct ViewUnmapper {
  void operator()(void* view) const { UnmapViewOfFile(view); }
};
using RequestView = std::unique_ptr<TrialRequest, ViewUnmapper>;

template <size_t size>
bool CopyWide(wchar_t (&to)[size], const std::wstring& text) {
  if (text.size() >= size) return false;
  std::memcpy(to, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return true;
}

template <size_t size>
void CopyText(char (&to)[size], const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(to, text.data(), length);
  to[length] = '\0';
}

// ---------------------------------------------------------------- the child

// The child's last filter: a crash ends it at once, its exception's code its
// exit status, before any debugger or error report would be started.
LONG WINAPI EndAtOnce(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The size of the program's image in memory, as its headers give it.
uint64_t ImageSize(HMODULE image) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      reinterpret_cast<const char*>(image) + dos->e_lfanew);
  return headers->OptionalHeader.SizeOfImage;
}

[[noreturn]] void RunTrial(TrialRequest& request) {
  SetUnhandledExceptionFilter(&EndAtOnce);
  request.library[std::size(request.library) - 1] = L'\0';
  request.folder[std::size(request.folder) - 1] = L'\0';
  const HMODULE module = LoadLibraryExW(request.library, nullptr, request.search);
  if (module == nullptr) {
    CopyText(request.said, SystemReason(GetLastError()));
    ExitProcess(kTrialRefused);
  }
  // The exercise is a function of the program's own, the same bytes here as
  // in the parent: found at the same offset from the start of the image.
  const HMODULE image = GetModuleHandleW(nullptr);
  if (request.exercise != 0 && request.exercise < ImageSize(image)) {
    const auto exercise = reinterpret_cast<LibraryExercise>(
        reinterpret_cast<uintptr_t>(image) + static_cast<uintptr_t>(request.exercise));
    exercise(
        [module](const char* name) {
          return reinterpret_cast<void*>(GetProcAddress(module, name));
        },
        FromWindowsWide(request.folder));
  }
  // Unloaded too: the program unloads it after each archive, and a damaged
  // library can crash there as well.
  FreeLibrary(module);
  ExitProcess(kTrialPassed);
}

// ---------------------------------------------------------------- the parent

std::string CannotTry(const std::string& path, const char* missing, DWORD error) {
  return path + " : chargement d'essai impossible, " + missing + " (" + SystemReason(error) + ")";
}

// The variable set for the child to inherit, and taken off again at once:
// nothing else is started meanwhile (libraries are loaded by one thread).
struct TrialVariable {
  explicit TrialVariable(HANDLE request) {
    SetEnvironmentVariableW(kTrialVariable,
                            std::to_wstring(reinterpret_cast<uintptr_t>(request)).c_str());
  }
  ~TrialVariable() { SetEnvironmentVariableW(kTrialVariable, nullptr); }
};

// The list of the only handles the child inherits, where the system can
// keep to one (otherwise every inheritable handle of the process is).
class InheritedHandles {
 public:
  explicit InheritedHandles(std::initializer_list<HANDLE> handles) : handles_(handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return;
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      storage_.clear();
      return;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      storage_.clear();
    }
  }
  ~InheritedHandles() {
    if (!storage_.empty()) DeleteProcThreadAttributeList(List());
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // Null where the system keeps to no list.
  LPPROC_THREAD_ATTRIBUTE_LIST List() {
    return storage_.empty() ? nullptr
                            : reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
};

// A job that kills the child should the run end first, and makes an
// unhandled exception end it without a dialog box; null where the system
// gives none (a job of the launcher's that takes no other).
HANDLE KillingJob() {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

std::string Hexadecimal(DWORD value) {
  char text[11];
  for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 15];
  text[0] = '0';
  text[1] = 'x';
  text[10] = '\0';
  return text;
}

}  // namespace

void RunTrialLoadIfAsked() {
  wchar_t value[32];
  const DWORD length = GetEnvironmentVariableW(kTrialVariable, value, 32);
  if (length == 0) return;
  // Never seen by the library, nor passed on by an ordinary run.
  SetEnvironmentVariableW(kTrialVariable, nullptr);
  if (length >= 32) return;
  uintptr_t handle = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (value[i] < L'0' || value[i] > L'9') return;
    handle = handle * 10 + static_cast<uintptr_t>(value[i] - L'0');
  }
  void* view = MapViewOfFile(reinterpret_cast<HANDLE>(handle), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                             sizeof(TrialRequest));
  if (view == nullptr) return;  // no section of a parent's: an ordinary run
  auto* request = static_cast<TrialRequest*>(view);
  if (std::memcmp(request->mark, kTrialMark, sizeof kTrialMark) != 0) {
    UnmapViewOfFile(view);
    return;
  }
  RunTrial(*request);
}

std::string TrialLoad(const std::string& path, const std::wstring& library, DWORD search,
                      LibraryExercise exercise) {
  std::unique_ptr<TrialFolder> folder;
  DWORD error = 0;
  if (exercise != nullptr) {
    folder = TrialFolder::Make(error);
    if (!folder) return CannotTry(path, "pas de dossier", error);
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0,
                                            sizeof(TrialRequest), nullptr);
  if (section == nullptr) return CannotTry(path, "pas de m" E_ACUTE "moire", GetLastError());
  const HandleCloser section_closer{section};
  const RequestView request(static_cast<TrialRequest*>(
      MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(TrialRequest))));
  if (!request) return CannotTry(path, "pas de m" E_ACUTE "moire", GetLastError());
  std::memcpy(request->mark, kTrialMark, sizeof kTrialMark);
  request->search = search;
  request->exercise = exercise != nullptr
                          ? reinterpret_cast<uintptr_t>(exercise) -
                                reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr))
                          : 0;
  if (!CopyWide(request->library, library) ||
      !CopyWide(request->folder, folder ? folder->NarrowablePath() : std::wstring())) {
    return CannotTry(path, "chemin trop long", ERROR_FILENAME_EXCED_RANGE);
  }
  // What the library prints goes nowhere: never into the run's report.
  const HANDLE nowhere =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inheritable, OPEN_EXISTING, 0, nullptr);
  if (nowhere == INVALID_HANDLE_VALUE) return CannotTry(path, "pas de NUL", GetLastError());
  const HandleCloser nowhere_closer{nowhere};
  InheritedHandles inherited{section, nowhere};
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nowhere;
  startup.StartupInfo.hStdOutput = nowhere;
  startup.StartupInfo.hStdError = nowhere;
  startup.lpAttributeList = inherited.List();
  const auto start = [&](const std::wstring& program, PROCESS_INFORMATION& child) {
    std::wstring command = L"\"" + program + L"\"";
    return CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NO_WINDOW |
                              (inherited.List() != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0),
                          nullptr, folder ? folder->Path().c_str() : nullptr, &startup.StartupInfo,
                          &child) != 0;
  };
  const std::string own_path = ExecutablePath();
  PROCESS_INFORMATION child{};
  {
    const TrialVariable variable(section);
    if (!start(WindowsWide(own_path), child)) {
      // A program in a folder deeper than 260 characters cannot be started
      // from there (Wine's, and Windows' own without long paths enabled):
      // a copy of it in the trial's folder is, which holds the same bytes
      // (a running program's file cannot be written to).
      const DWORD direct_error = GetLastError();
      const std::wstring copy =
          folder ? folder->Path() + L"\\" + WindowsWide(NameOf(own_path)) : std::wstring();
      if (copy.empty() || !CopyFileW(SystemPath(own_path).c_str(), copy.c_str(), TRUE) ||
          !start(copy, child)) {
        return CannotTry(path, "pas de processus", direct_error);
      }
    }
  }
  const HandleCloser process_closer{child.hProcess};
  const HandleCloser thread_closer{child.hThread};
  // Closed once the child has ended (or been stopped), and by the system
  // should the run be killed first: the child then goes with it.
  const HANDLE job = KillingJob();
  const HandleCloser job_closer{job};
  if (job != nullptr) AssignProcessToJobObject(job, child.hProcess);
  ResumeThread(child.hThread);
  const DWORD waited = WaitForSingleObject(child.hProcess, kTrialTimeLimitSeconds * 1000);
  if (waited != WAIT_OBJECT_0) {
    const DWORD wait_error = GetLastError();
    TerminateProcess(child.hProcess, kTrialStopped);
    WaitForSingleObject(child.hProcess, kTrialTimeLimitSeconds * 1000);
    if (waited != WAIT_TIMEOUT) {
      return path + " : fin du chargement d'essai inconnue (" + SystemReason(wait_error) + ")";
    }
    return path + " : chargement d'essai arr" E_CIRCUMFLEX "t" E_ACUTE " au bout de " +
           std::to_string(kTrialTimeLimitSeconds) + " s";
  }
  DWORD status = 0;
  GetExitCodeProcess(child.hProcess, &status);
  if (status == kTrialPassed) return std::string();
  request->said[sizeof request->said - 1] = '\0';
  const std::string said = request->said;
  if (status == kTrialRefused && !said.empty()) return path + " : " + said;
  // An exception's code, as NTSTATUS errors are (0xC0000005 for a pointer
  // that leads nowhere).
  if (status >= 0xC0000000u) {
    return path + " : chargement d'essai arr" E_CIRCUMFLEX "t" E_ACUTE " par l'exception " +
           Hexadecimal(status);
  }
  return path + " : chargement d'essai en " E_ACUTE "chec (code " + std::to_string(status) + ")";
}

}  // namespace coffrelis::platform
