#include "EntryReadBack.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "RawInflater.h"
#include "rules/ConsoleCharset.h"

namespace coffrelis {

namespace {

constexpr size_t kBufferSize = 1 << 20;

}  // namespace

ReadBack ReadEntryBack(PendingArchive& archive, uint64_t data_start, const zip::Entry& entry,
                       std::string& reason) {
  const auto differs = [&reason](const char* why) {
    reason = why;
    return ReadBack::kDiffers;
  };
  const bool stored = entry.method == zip::kMethodStored;
  std::vector<uint8_t> input(kBufferSize);
  std::vector<uint8_t> output(stored ? 0 : kBufferSize);
  RawInflater inflater;
  if (!inflater.ok()) return differs("inflateInit2");
  z_stream& z = inflater.stream();
  uint32_t crc = 0;
  uint64_t size = 0;
  bool stream_ended = stored;
  for (uint64_t offset = 0; offset < entry.compressed_size;) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(input.size(), entry.compressed_size - offset));
    size_t got = 0;
    if (!archive.ReadAt(data_start + offset, input.data(), want, got, reason)) {
      return ReadBack::kUnreadable;
    }
    if (got == 0) return differs("donn" E_ACUTE "es manquantes");
    offset += got;
    if (stored) {
      crc = static_cast<uint32_t>(crc32(crc, input.data(), static_cast<uInt>(got)));
      size += got;
      continue;
    }
    if (stream_ended) return differs("octets apr" E_GRAVE "s le flux");
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in > 0 && !stream_ended) {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return differs(z.msg ? z.msg : "flux invalide");
      const size_t produced = output.size() - z.avail_out;
      crc = static_cast<uint32_t>(crc32(crc, output.data(), static_cast<uInt>(produced)));
      size += produced;
      stream_ended = rc == Z_STREAM_END;
    }
    if (stream_ended && z.avail_in > 0) return differs("octets apr" E_GRAVE "s le flux");
  }
  if (!stream_ended) return differs("flux incomplet");
  if (size != entry.uncompressed_size) return differs("taille diff" E_ACUTE "rente");
  if (crc != entry.crc32) return differs("CRC diff" E_ACUTE "rent");
  return ReadBack::kMatches;
}

}  // namespace coffrelis
