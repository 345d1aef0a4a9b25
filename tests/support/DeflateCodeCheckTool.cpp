// deflate_code_check ARCHIVE.zip...: walks the deflate data of every entry of
// each archive and fails (exit status 1) on the first incomplete Huffman
// code, naming the archive, the entry, the block, its bit and the fault.
#include <cstdio>
#include <string>
#include <vector>

#include "ZipCodeCheck.h"

int main(int argc, char** argv) {
  using coffrelis::testing_support::CheckZipCodes;
  using coffrelis::testing_support::ZipEntryCodes;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE.zip...\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<ZipEntryCodes> entries;
    std::string error;
    if (!CheckZipCodes(argv[i], entries, error)) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
      status = 1;
      continue;
    }
    for (const ZipEntryCodes& entry : entries) {
      if (entry.method == 0) {
        std::printf("%s: %s: stored\n", argv[i], entry.name.c_str());
        continue;
      }
      std::printf(
          "%s: %s: %llu bytes deflated to %llu, blocks: %llu stored, %llu fixed, "
          "%llu dynamic with complete codes\n",
          argv[i], entry.name.c_str(), static_cast<unsigned long long>(entry.size),
          static_cast<unsigned long long>(entry.compressed_size),
          static_cast<unsigned long long>(entry.counts.stored),
          static_cast<unsigned long long>(entry.counts.fixed),
          static_cast<unsigned long long>(entry.counts.dynamic));
    }
  }
  return status;
}
