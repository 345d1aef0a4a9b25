/* A stand-in engine library for the end-to-end tests: it reports the
   version it was built with and lacks the entry points it was told to.
   Built with STAND_IN_MARKS_LOAD, it makes the file that
   COFFRELIS_TEST_LOAD_MARKER names as soon as it is loaded. */
#include "ZipDllApi.h"

#ifdef STAND_IN_MARKS_LOAD
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void MarkLoad(void) {
  const char* marker = getenv("COFFRELIS_TEST_LOAD_MARKER");
  if (marker == NULL) return;
  FILE* made = fopen(marker, "w");
  if (made != NULL) fclose(made);
}
#endif

#ifndef STAND_IN_WITHOUT_VERSION
ZIPDLL_EXPORT int32_t GetZipDllVersion(void) { return STAND_IN_VERSION; }
#endif

#ifndef STAND_IN_WITHOUT_EXEC
ZIPDLL_EXPORT int32_t ZipDllExec(const struct ZipDllRequest* request) {
  (void)request;
  return 0;
}
#endif
