/*
 * Turns entry descriptions and totals into the byte strings of a ZIP archive, holding no state
 * between calls. Local and central headers share one routine for their common fields and one for
 * the timestamp, so both describe an entry alike. The caller writes a local header before each
 * entry's data, the central headers next and the end records last, passing on the offsets and
 * sizes it has reached. Values too large for classic fields are replaced there by all-ones
 * markers, with the real ones in ZIP64 fields.
 */
#include "ZipLayout.h"

#include <algorithm>

#include "rules/TextRules.h"

namespace coffrelis::zip {

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kTimestampExtraId = 0x5455;
constexpr uint16_t kFlagMaximumCompression = 1u << 1;
constexpr uint16_t kFlagUtf8 = 1u << 11;
constexpr uint16_t kFormatVersion = 63;  // the format's version 6.3
constexpr uint16_t kNeedsStored = 10, kNeedsDeflate = 20, kNeedsZip64 = 45;

// Little-endian record writer.
class Bytes {
 public:
  Bytes& u16(uint64_t v) { return put(v, 2); }
  Bytes& u32(uint64_t v) { return put(v, 4); }
  Bytes& u64(uint64_t v) { return put(v, 8); }
  Bytes& text(std::string_view t) {
    out_.append(t);
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  // Bytes of v above the given width are dropped silently, so a value must fit or be capped
  // beforehand. For example, 0x04034b50 in four bytes comes out as 50 4B 03 04.
  Bytes& put(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string out_;
};

uint16_t Flags(const Entry& e) {
  uint16_t flags = IsUtf8NonAscii(e.name) ? kFlagUtf8 : 0;
  if (e.method == kMethodDeflated && e.maximum_compression) flags |= kFlagMaximumCompression;
  return flags;
}

uint16_t VersionNeeded(const Entry& e, bool zip64) {
  if (zip64) return kNeedsZip64;
  return e.method == kMethodDeflated ? kNeedsDeflate : kNeedsStored;
}

// The extended-timestamp field: modification time only, as 32-bit Unix
// time; left out when the time does not fit.
std::string TimestampExtra(const Entry& e) {
  if (!e.modified_unix || *e.modified_unix < INT32_MIN || *e.modified_unix > INT32_MAX) return {};
  // The length 5 counts one flag byte and four bytes of time; a time before 1970 is stored as
  // two's complement, so -1 becomes FF FF FF FF.
  return Bytes()
      .u16(kTimestampExtraId)
      .u16(5)
      .text("\x01")
      .u32(static_cast<uint32_t>(*e.modified_unix))
      .take();
}

// The fields both headers hold, from "version needed" to the extra field's length.
void PutSharedFields(Bytes& b, const Entry& e, bool zip64, size_t extra_length) {
  // zip64 only raises the version needed, while e.zip64_sizes masks the sizes: an entry with just
  // a large offset needs version 45 yet keeps its real sizes here.
  b.u16(VersionNeeded(e, zip64))
      .u16(Flags(e))
      .u16(e.method)
      .u16(e.modified.time)
      .u16(e.modified.date)
      .u32(e.crc32)
      .u32(e.zip64_sizes ? kMax32 : e.compressed_size)
      .u32(e.zip64_sizes ? kMax32 : e.uncompressed_size)
      .u16(e.name.size())
      .u16(extra_length);
}

}  // namespace

DosDateTime ToDosDateTime(const LocalTime& t) {
  if (t.year < 80) return {0, (0 << 9) | (1 << 5) | 1};
  if (t.year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  DosDateTime dos;
  // Seconds are kept in steps of two, and a leap second 60 is capped so that it gives 29, not 30.
  // 2024-03-15 14:30:59 (year 124, month 2) gives time 0x73DD and date 0x586F.
  dos.time = static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (std::min(t.second, 59) / 2));
  dos.date = static_cast<uint16_t>(((t.year - 80) << 9) | ((t.month + 1) << 5) | t.day);
  return dos;
}

bool IsUtf8NonAscii(std::string_view name) {
  bool non_ascii = false;
  for (size_t i = 0; i < name.size();) {
    char32_t character;
    const size_t length = DecodeUtf8(name, i, character);
    // One malformed sequence makes the whole name unflagged, even after valid accented letters.
    if (length == 0) return false;
    non_ascii = non_ascii || character >= 0x80;
    i += length;
  }
  return non_ascii;
}

std::string LocalHeader(const Entry& e) {
  std::string extra;
  if (e.zip64_sizes) {
    // The uncompressed size comes first here, the reverse of the classic fields' order; 16 is the
    // two 8-byte sizes.
    extra +=
        Bytes().u16(kZip64ExtraId).u16(16).u64(e.uncompressed_size).u64(e.compressed_size).take();
  }
  extra += TimestampExtra(e);
  Bytes b;
  b.u32(kLocalHeaderSignature);
  PutSharedFields(b, e, e.zip64_sizes, extra.size());
  return b.text(e.name).text(extra).take();
}

// Must stay the same test as CentralHeader's, since the end records rely on it.
bool UsesZip64(const Entry& e) { return e.zip64_sizes || e.local_header_offset >= kMax32; }

std::string CentralHeader(const Entry& e) {
  const bool zip64_offset = e.local_header_offset >= kMax32;
  // Holds only the values masked in the classic fields, sizes before offset: 8 bytes for an offset
  // alone, 16 for sizes, 24 for both.
  Bytes zip64;
  if (e.zip64_sizes) zip64.u64(e.uncompressed_size).u64(e.compressed_size);
  if (zip64_offset) zip64.u64(e.local_header_offset);
  const std::string zip64_fields = zip64.take();
  std::string extra;
  if (!zip64_fields.empty()) {
    extra += Bytes().u16(kZip64ExtraId).u16(zip64_fields.size()).text(zip64_fields).take();
  }
  extra += TimestampExtra(e);
  Bytes b;
  b.u32(kCentralHeaderSignature).u16((e.host_system << 8) | kFormatVersion);
  PutSharedFields(b, e, e.zip64_sizes || zip64_offset, extra.size());
  return b
      .u16(0)  // comment length
      .u16(0)  // disk number
      .u16(0)  // internal attributes
      .u32(e.external_attributes)
      .u32(zip64_offset ? kMax32 : e.local_header_offset)
      .text(e.name)
      .text(extra)
      .take();
}

std::string EndRecords(uint64_t entry_count, uint64_t central_offset, uint64_t central_size,
                       bool zip64_entries) {
  // The limits themselves count as too large, because 0xFFFF and 0xFFFFFFFF are the markers.
  const bool zip64 =
      zip64_entries || entry_count >= 0xFFFF || central_offset >= kMax32 || central_size >= kMax32;
  Bytes b;
  if (zip64) {
    // The ZIP64 end record directly follows the central directory, so nothing may be written
    // between them.
    const uint64_t zip64_end_offset = central_offset + central_size;
    b.u32(kZip64EndSignature)
        .u64(44)  // size of the rest of this record
        .u16((kNativeHost << 8) | kFormatVersion)
        .u16(kNeedsZip64)
        .u32(0)  // this disk
        .u32(0)  // disk of the central directory
        .u64(entry_count)
        .u64(entry_count)
        .u64(central_size)
        .u64(central_offset);
    b.u32(kZip64LocatorSignature).u32(0).u64(zip64_end_offset).u32(1);
  }
  // Each value is capped on its own: 70000 entries show as 65535, while a small directory size
  // stays real.
  b.u32(kEndSignature)
      .u16(0)
      .u16(0)
      .u16(std::min<uint64_t>(entry_count, 0xFFFF))
      .u16(std::min<uint64_t>(entry_count, 0xFFFF))
      .u32(std::min(central_size, kMax32))
      .u32(std::min(central_offset, kMax32))
      .u16(0);  // comment length
  return b.take();
}

}  // namespace coffrelis::zip
