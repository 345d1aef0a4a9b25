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
