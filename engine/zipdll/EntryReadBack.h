// Reading an entry back from the archive being written, before the archive
// is published: the last check before a source may be deleted because of it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "EngineFiles.h"
#include "ZipLayout.h"

namespace coffrelis {

enum class ReadBack { kMatches, kDiffers, kUnreadable };

// Told the bytes read back and checked so far, after each piece.
using ReadBackProgress = std::function<void(uint64_t proved)>;

// Reads the entry's data, which starts at data_start in archive, inflates it
// when it is deflated, and checks that it gives exactly as many bytes as the
// entry says, with its CRC-32. reason explains anything but kMatches.
//
// A deflated entry is read piece by piece, so that memory stays bounded by a
// piece and deflate's window: pieces are the sizes, in order, of the runs of
// whole blocks its data was written in, each ending on a byte boundary and
// the last ending the stream (DeflateJoin.h), and none gives more than
// largest_piece bytes. Each piece is inflated after the last 32 KiB that the
// pieces before it gave (all a match can reach), ended by an empty final
// block when it is not the last: the same bytes the whole stream, inflated
// at once, gives for it. Stored entries have no pieces. progress, when
// given, is told how far the reading has come.
ReadBack ReadEntryBack(PendingArchive& archive, uint64_t data_start, const zip::Entry& entry,
                       std::span<const uint64_t> pieces, uint64_t largest_piece,
                       std::string& reason, const ReadBackProgress& progress = {});

}  // namespace coffrelis
