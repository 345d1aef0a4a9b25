// The interface between the archiver component (compiled into the program)
// and the engine library (libzipdll.so / ZIPDLL.DLL) that it loads at run time.
// Both sides include this header; everything crossing it is plain C.
#ifndef COFFRELIS_ZIPDLL_API_H
#define COFFRELIS_ZIPDLL_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZIPDLL_EXPORT __declspec(dllexport)
#else
#define ZIPDLL_EXPORT __attribute__((visibility("default")))
#endif

// Report codes the engine passes with its messages. 0 is a notice; every
// other code names one kind of failure, and each failure has its own code.
enum ZipDllReportCode {
  ZIPDLL_NOTICE = 0,
  ZIPDLL_ERR_REQUEST = 11,         // the request itself is unusable
  ZIPDLL_ERR_HIDDEN = 12,          // a hidden file, not taken
  ZIPDLL_ERR_NOT_REGULAR = 13,     // a folder, pipe, socket or device
  ZIPDLL_ERR_OPEN_SOURCE = 14,     // the file cannot be opened
  ZIPDLL_ERR_READ_SOURCE = 15,     // the file cannot be read
  ZIPDLL_ERR_SOURCE_CHANGED = 16,  // the file changed while it was read
  ZIPDLL_ERR_CREATE_ARCHIVE = 21,  // no file can be created in the target folder
  ZIPDLL_ERR_WRITE_ARCHIVE = 22,   // writing or syncing the archive failed
  ZIPDLL_ERR_ARCHIVE_EXISTS = 23,  // the archive's name is taken: nothing replaced
  ZIPDLL_ERR_NAME_ARCHIVE = 24,    // the finished archive cannot be given its name
  ZIPDLL_ERR_VERIFY = 25,          // the entry read back does not give the file's bytes
  ZIPDLL_ERR_COMPRESS = 31,        // the compressor failed
};

// Called synchronously, on the caller's thread, for every report.
typedef void (*ZipDllReportFn)(void* context, int32_t code, const char* message);

// Called synchronously, on the caller's thread, while a file is worked on,
// a few times a second: how many of its bytes are done (compressed,
// then read back and checked: done reaches total only once the file's entry
// is proved) and the file's size; once more with finished non-zero when the
// file is done, whatever became of it.
typedef void (*ZipDllProgressFn)(void* context, const char* file, uint64_t done, uint64_t total,
                                 int32_t finished);

// Option bits of ZipDllRequest.options.
enum ZipDllOption {
  ZIPDLL_OPT_HIDDEN_FILES = 1u << 0,  // take hidden files too
  // Every text of the request and of its reports (paths, names, messages) is
  // UTF-8, as it always is but on Windows, where without this bit they are
  // in the ANSI code page. Understood from version ZIPDLL_UTF8_VERSION on;
  // an older engine ignores it, so it is to be set for such engines only.
  ZIPDLL_OPT_UTF8_NAMES = 1u << 1,
};

// The first engine version that understands ZIPDLL_OPT_UTF8_NAMES. On
// Windows, UTF-8 paths carry every name the system may hold, wide names
// included, and folders of any depth.
#define ZIPDLL_UTF8_VERSION 201

// One request: write a new archive holding the listed files, each under its
// bare name. The archive's name must not exist; it is never replaced.
struct ZipDllRequest {
  uint32_t struct_size;  // sizeof(struct ZipDllRequest), checked by the engine
  const char* archive_path;
  const char* const* files;
  uint32_t file_count;
  int32_t level;  // 0 stores, 1 to 9 compress (9 the highest)
  uint32_t options;
  const char* const* store_suffixes;  // suffixes (no dot) of files stored as they are
  uint32_t store_suffix_count;
  int32_t verbose;  // non-zero: one notice per file added
  ZipDllReportFn report;
  void* report_context;
  ZipDllProgressFn progress;  // may be null
  void* progress_context;
};

// The engine's version as a whole number: 172 stands for 1.72.
ZIPDLL_EXPORT int32_t GetZipDllVersion(void);

// Writes the archive and returns the number of files put into it.
// Returns only when the archive is finished (or has failed and is gone).
ZIPDLL_EXPORT int32_t ZipDllExec(const struct ZipDllRequest* request);

#ifdef __cplusplus
}
#endif

#endif
