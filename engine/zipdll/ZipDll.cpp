// The engine library's entry points: a C interface around BuildArchive.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "EngineFiles.h"
#include "ZipDllApi.h"
#include "rules/ConsoleCharset.h"

#ifndef ZIPDLL_VERSION
#error "ZIPDLL_VERSION must name the engine's version"
#endif

namespace {

// The request's texts as the engine's UTF-8: a request without
// ZIPDLL_OPT_UTF8_NAMES (an older program's) gives them in the system's
// narrow code page, and gets its reports in it.
std::vector<std::string> Texts(const char* const* texts, uint32_t count, bool utf8) {
  std::vector<std::string> result;
  for (uint32_t i = 0; texts != nullptr && i < count; ++i) {
    if (texts[i] != nullptr) result.push_back(utf8 ? texts[i] : coffrelis::NarrowToUtf8(texts[i]));
  }
  return result;
}

// What the engine says when it meets an exception. Written into a buffer on
// the stack: when memory has run out, the report must not need any.
void ReportInternalError(const ZipDllRequest& request, const char* what) {
  if (request.report == nullptr) return;
  char message[512];
  std::snprintf(message, sizeof message, "Erreur interne : %s", what);
  request.report(request.report_context, ZIPDLL_ERR_REQUEST, message);
}

int32_t Exec(const ZipDllRequest* request) {
  const bool utf8 = (request->options & ZIPDLL_OPT_UTF8_NAMES) != 0;
  const coffrelis::Reporter report = [request, utf8](int32_t code, const std::string& message) {
    if (request->report == nullptr) return;
    request->report(request->report_context, code,
                    utf8 ? message.c_str() : coffrelis::Utf8ToNarrow(message).c_str());
  };
  if (request->struct_size < sizeof(ZipDllRequest)) {
    report(ZIPDLL_ERR_REQUEST, "Requ" E_CIRCUMFLEX "te d'une version inconnue : rien n'est fait");
    return 0;
  }
  if (request->archive_path == nullptr || request->archive_path[0] == '\0') {
    report(ZIPDLL_ERR_REQUEST, "Aucun nom d'archive : rien n'est fait");
    return 0;
  }
  coffrelis::ArchiveRequest archive;
  archive.archive_path =
      utf8 ? request->archive_path : coffrelis::NarrowToUtf8(request->archive_path);
  archive.files = Texts(request->files, request->file_count, utf8);
  archive.level = request->level;
  archive.hidden_files = (request->options & ZIPDLL_OPT_HIDDEN_FILES) != 0;
  archive.store_suffixes = Texts(request->store_suffixes, request->store_suffix_count, utf8);
  archive.verbose = request->verbose != 0;
  if (request->progress != nullptr) {
    archive.progress = [request, utf8](const std::string& file, uint64_t done, uint64_t total,
                                       bool finished) {
      request->progress(request->progress_context,
                        utf8 ? file.c_str() : coffrelis::Utf8ToNarrow(file).c_str(), done, total,
                        finished ? 1 : 0);
    };
  }
  return coffrelis::BuildArchive(archive, report);
}

}  // namespace

extern "C" ZIPDLL_EXPORT int32_t GetZipDllVersion(void) { return ZIPDLL_VERSION; }

extern "C" ZIPDLL_EXPORT int32_t ZipDllExec(const struct ZipDllRequest* request) {
  if (request == nullptr) return 0;
  // No exception may cross the C boundary. Whatever is thrown (running out
  // of memory, here or on a worker thread) fails this archive alone: the
  // archive being written is gone once the stack is unwound, and the
  // caller goes on with its next file.
  try {
    return Exec(request);
  } catch (const std::exception& e) {
    ReportInternalError(*request, e.what());
  } catch (...) {
    ReportInternalError(*request, "exception inconnue");
  }
  return 0;
}
