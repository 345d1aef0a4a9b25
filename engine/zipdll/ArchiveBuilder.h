// Writing one new archive from a list of files: the engine's work, above
// its file operations and below its C entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace coffrelis {

struct ArchiveRequest {
  std::string archive_path;
  std::vector<std::string> files;
  int level = 9;  // 0 stores; 1 to 9 deflate
  bool hidden_files = false;
  std::vector<std::string> store_suffixes;  // letter case ignored
  bool verbose = false;
  // Of the pieces compressed in parallel, and the threads that do it; both
  // 0: as the memory budget allows on the usable cores (CompressionPlan.h).
  size_t chunk_size = 0;
  unsigned threads = 0;
  // Called on the caller's thread while a file is worked on, after every
  // read and every 100 ms while the compressing threads are waited for
  // (bytes done so far: rules/ProgressLine.h's WorkDone; its size),
  // and once more with finished set when the file is done.
  std::function<void(const std::string& path, uint64_t done, uint64_t total, bool finished)>
      progress;
};

// Receives each report: a code from ZipDllReportCode and its message.
using Reporter = std::function<void(int32_t code, const std::string& message)>;

// Writes the archive and returns the number of files it holds. A file that
// cannot be taken is reported and left out; when none is taken, or the
// archive cannot be finished, nothing is left behind and the result is 0.
// An existing file of the archive's name is never touched.
int32_t BuildArchive(const ArchiveRequest& request, const Reporter& report);

}  // namespace coffrelis
