// Reading an entry back from the archive being written, before the archive
// is published: the last check before a source may be deleted because of it.
#pragma once

#include <cstdint>
#include <string>

#include "EngineFiles.h"
#include "ZipLayout.h"

namespace coffrelis {

enum class ReadBack { kMatches, kDiffers, kUnreadable };

// Reads the entry's data, which starts at data_start in archive, inflates it
// when it is deflated, and checks that it gives exactly as many bytes as the
// entry says, with its CRC-32. reason explains anything but kMatches.
ReadBack ReadEntryBack(PendingArchive& archive, uint64_t data_start, const zip::Entry& entry,
                       std::string& reason);

}  // namespace coffrelis
