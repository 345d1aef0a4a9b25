// The code walker over every deflated entry of a ZIP archive, as a reader
// finds them: the central directory (ZIP64 records included), then each
// entry's local header, then its data, streamed from the file so that
// archives of any size are walked in little memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DeflateCodeCheck.h"

namespace coffrelis::testing_support {

struct ZipEntryCodes {
  std::string name;
  unsigned method = 0;  // 0 stored (not walked), 8 deflated
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  DeflateBlockCounts counts;
};

// Every entry of the archive at path; false, with the entry and its fault in
// error, when the archive cannot be read, an entry is neither stored nor
// deflated, or a deflated entry fails the walk or inflates to another size.
bool CheckZipCodes(const std::string& path, std::vector<ZipEntryCodes>& entries,
                   std::string& error);

}  // namespace coffrelis::testing_support
