/*
 * Checks data already written to an archive by reading it back and recomputing its size and
 * CRC-32. Stored data passes through a buffer of at most 1 MiB, other data is inflated piece by
 * piece with libdeflate. Both paths feed the same running size and CRC, which are compared with
 * the entry only once the data is used up. Reads go through one helper that either fills the whole
 * count or gives the result to return.
 */
#include "EntryReadBack.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "DeflateJoin.h"
#include "rules/ConsoleCharset.h"

namespace coffrelis {

namespace {

constexpr size_t kBufferSize = 1 << 20;

// Reads count bytes at offset into buffer: a short read is data missing.
ReadBack ReadExactly(PendingArchive& archive, uint64_t offset, uint8_t* buffer, size_t count,
                     std::string& reason) {
  // ReadAt may give fewer bytes than asked, so each pass asks for the rest.
  for (size_t done = 0; done < count;) {
    size_t got = 0;
    if (!archive.ReadAt(offset + done, buffer + done, count - done, got, reason)) {
      return ReadBack::kUnreadable;
    }
    // ReadAt reports the end of the file as a success with no bytes; without this test the loop
    // would never end.
    if (got == 0) {
      reason = "donn" E_ACUTE "es manquantes";
      return ReadBack::kDiffers;
    }
    done += got;
  }
  return ReadBack::kMatches;
}

}  // namespace

ReadBack ReadEntryBack(PendingArchive& archive, uint64_t data_start, const zip::Entry& entry,
                       std::span<const uint64_t> pieces, uint64_t largest_piece,
                       std::string& reason, const ReadBackProgress& progress) {
  const auto differs = [&reason](const char* why) {
    reason = why;
    return ReadBack::kDiffers;
  };
  uint32_t crc = 0;
  uint64_t size = 0;
  if (entry.method == zip::kMethodStored) {
    // No larger than the entry: most files are small.
    std::vector<uint8_t> input(
        static_cast<size_t>(std::min<uint64_t>(kBufferSize, entry.compressed_size)));
    // An entry of 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty one has an empty buffer, but the
    // loop is then never entered, so the step is never zero.
    for (uint64_t offset = 0; offset < entry.compressed_size; offset += input.size()) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(input.size(), entry.compressed_size - offset));
      const ReadBack read = ReadExactly(archive, data_start + offset, input.data(), want, reason);
      if (read != ReadBack::kMatches) return read;
      crc = libdeflate_crc32(crc, input.data(), want);
      size += want;
      if (progress) progress(size);
    }
  } else {
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!inflater) return differs("m" E_ACUTE "moire insuffisante");
    std::vector<uint8_t> input;
    // Deflate's window, as the pieces before gave it, then a piece's output.
    const auto output_size = static_cast<size_t>(std::min(largest_piece, entry.uncompressed_size));
    const size_t window_size =
        static_cast<size_t>(std::min<uint64_t>(kDeflateWindow, entry.uncompressed_size));
    const std::unique_ptr<uint8_t[]> window =
        std::make_unique_for_overwrite<uint8_t[]>(window_size + output_size);
    size_t history = 0;
    uint64_t offset = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const bool last = i + 1 == pieces.size();
      // Compared by subtraction, which cannot wrap because offset never passes compressed_size.
      if (pieces[i] > entry.compressed_size - offset)
        return differs("donn" E_ACUTE "es manquantes");
      const auto length = static_cast<size_t>(pieces[i]);
      input.resize(length + (last ? 0 : kFinalEmptyBlock.size()));
      const ReadBack read = ReadExactly(archive, data_start + offset, input.data(), length, reason);
      if (read != ReadBack::kMatches) return read;
      if (!last)
        std::copy(kFinalEmptyBlock.begin(), kFinalEmptyBlock.end(),
                  input.begin() + static_cast<ptrdiff_t>(length));
      offset += length;
      size_t used = 0;
      size_t produced = 0;
      // The output lands after the history, which is at most window_size, so this limit keeps it
      // inside the buffer and within the size the entry states.
      const size_t room =
          static_cast<size_t>(std::min<uint64_t>(output_size, entry.uncompressed_size - size));
      const libdeflate_result result =
          libdeflate_deflate_decompress_with_prefix(inflater.get(), input.data(), input.size(),
                                                    window.get(), history, room, &used, &produced);
      if (result == LIBDEFLATE_INSUFFICIENT_SPACE) return differs("taille diff" E_ACUTE "rente");
      if (result != LIBDEFLATE_SUCCESS) return differs("flux invalide");
      // A stream that ends early leaves input unread, as does a final block in a piece that is not
      // the last: the empty block added after it stays unused.
      if (used != input.size()) return differs("octets apr" E_GRAVE "s le flux");
      crc = libdeflate_crc32(crc, window.get() + history, produced);
      size += produced;
      if (progress) progress(size);
      // The window's tail is the next piece's history.
      const size_t kept = std::min(window_size, history + produced);
      // The ranges can overlap, hence memmove: with a full window of 32768 bytes and 10000
      // produced, 32768 bytes move down from position 10000.
      std::memmove(window.get(), window.get() + history + produced - kept, kept);
      history = kept;
    }
    // Catches pieces that add up to less than the compressed data.
    if (pieces.empty() || offset != entry.compressed_size) return differs("flux incomplet");
  }
  if (size != entry.uncompressed_size) return differs("taille diff" E_ACUTE "rente");
  if (crc != entry.crc32) return differs("CRC diff" E_ACUTE "rent");
  return ReadBack::kMatches;
}

}  // namespace coffrelis
