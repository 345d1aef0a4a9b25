/* A stand-in engine library for the end-to-end tests: it reports the
   version it was built with and lacks the entry points it was told to. */
#include "ZipDllApi.h"

#ifndef STAND_IN_WITHOUT_VERSION
ZIPDLL_EXPORT int32_t GetZipDllVersion(void) { return STAND_IN_VERSION; }
#endif

#ifndef STAND_IN_WITHOUT_EXEC
ZIPDLL_EXPORT int32_t ZipDllExec(const struct ZipDllRequest* request) {
  (void)request;
  return 0;
}
#endif
