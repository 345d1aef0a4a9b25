/* A stand-in engine library for the end-to-end tests: it reports the
   version it was built with and lacks the entry points it was told to; some
   are made to go wrong where a damaged engine would: a load that never ends
   (STAND_IN_HANG_AT_LOAD), a null pointer read when the version is asked
   (STAND_IN_CRASH_IN_VERSION) or when an archive is (STAND_IN_CRASH_IN_EXEC),
   the process ended, with status 0, when an archive is asked
   (STAND_IN_EXIT_IN_EXEC). Built with STAND_IN_MARKS_LOAD, it makes the file
   that COFFRELIS_TEST_LOAD_MARKER names as soon as it is loaded. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include "ZipDllApi.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#ifdef STAND_IN_MARKS_LOAD
__attribute__((constructor)) static void MarkLoad(void) {
  const char* marker = getenv("COFFRELIS_TEST_LOAD_MARKER");
  if (marker == NULL) return;
  FILE* made = fopen(marker, "w");
  if (made != NULL) fclose(made);
}
#endif

#if defined(STAND_IN_CRASH_IN_VERSION) || defined(STAND_IN_CRASH_IN_EXEC)
/* Read through a pointer the compiler cannot prove null: a real fault,
   not a trap instruction of its own. */
static int32_t ReadNull(void) {
  const int32_t* volatile nowhere = NULL;
  return *nowhere;
}
#endif

#ifdef STAND_IN_HANG_AT_LOAD
__attribute__((constructor)) static void NeverReturn(void) {
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    pause();
#endif
  }
}
#endif

#ifndef STAND_IN_WITHOUT_VERSION
ZIPDLL_EXPORT int32_t GetZipDllVersion(void) {
#ifdef STAND_IN_CRASH_IN_VERSION
  return ReadNull();
#else
  return STAND_IN_VERSION;
#endif
}
#endif

#ifndef STAND_IN_WITHOUT_EXEC
ZIPDLL_EXPORT int32_t ZipDllExec(const struct ZipDllRequest* request) {
  (void)request;
#if defined(STAND_IN_CRASH_IN_EXEC)
  return ReadNull();
#elif defined(STAND_IN_EXIT_IN_EXEC)
  exit(0);
#else
  return 0;
#endif
}
#endif

/* An engine that says which process loads it (STAND_IN_LOGS_LOADS): the id
   of each, one a line, appended to the file COFFRELIS_TEST_LOAD_LOG names.
   With COFFRELIS_TEST_REPLACE_SELF set, each archive asked of it replaces
   its own file with a copy, as an update would, where its file may be
   renamed (Windows). */
#ifdef STAND_IN_LOGS_LOADS
#include <stdio.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

static unsigned long ProcessId(void) {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return (unsigned long)getpid();
#endif
}

__attribute__((constructor)) static void LogLoad(void) {
  const char* log = getenv("COFFRELIS_TEST_LOAD_LOG");
  if (log == NULL) return;
  FILE* file = fopen(log, "a");
  if (file == NULL) return;
  fprintf(file, "%lu\n", ProcessId());
  fclose(file);
}

#ifdef _WIN32
static void ReplaceOwnFile(void) {
  HMODULE self = NULL;
  wchar_t path[MAX_PATH];
  wchar_t moved[MAX_PATH + 16];
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          (LPCWSTR)(void*)&ReplaceOwnFile, &self) ||
      GetModuleFileNameW(self, path, MAX_PATH) == 0) {
    return;
  }
  for (int n = 1; n < 100; ++n) {
    swprintf(moved, MAX_PATH + 16, L"%ls.old%d", path, n);
    if (MoveFileExW(path, moved, 0)) {
      CopyFileW(moved, path, TRUE);
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}
#endif

ZIPDLL_EXPORT int32_t ZipDllExec(const struct ZipDllRequest* request) {
  (void)request;
#ifdef _WIN32
  if (getenv("COFFRELIS_TEST_REPLACE_SELF") != NULL) ReplaceOwnFile();
#endif
  return 0;
}
#endif

/* An engine that ends the process loading it, with status 0
   (STAND_IN_EXIT_AT_LOAD), as a library that calls exit() would. */
#ifdef STAND_IN_EXIT_AT_LOAD
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

__attribute__((constructor)) static void EndTheProcess(void) {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 0);
#else
  _exit(0);
#endif
}
#endif
