// The ZIP file format's records, as bytes. Plain functions, no I/O.
//
// An archive is: for each entry a local header and the entry's data; then the
// central directory (one header per entry); then, when a count, size or
// offset is too large for the classic 16- and 32-bit fields, or any entry
// has ZIP64 fields, the ZIP64 end record and its locator; last the
// end-of-central-directory record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace coffrelis::zip {

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

// The system an entry was made on ("version made by"), which says how its
// external attributes read: MS-DOS (and Windows) keeps the file's attribute
// byte in their low bits; Unix keeps the file's mode in their high 16 bits.
inline constexpr uint8_t kHostDos = 0;
inline constexpr uint8_t kHostUnix = 3;
#ifdef _WIN32
inline constexpr uint8_t kNativeHost = kHostDos;
#else
inline constexpr uint8_t kNativeHost = kHostUnix;
#endif
// The attribute bit of a read-only file.
inline constexpr uint32_t kDosReadOnly = 0x01;

// The largest value a classic 32-bit field holds; this value and above go
// into ZIP64 fields.
inline constexpr uint64_t kMax32 = 0xFFFFFFFFu;

struct DosDateTime {
  uint16_t time = 0;
  uint16_t date = 0;
};

// Local broken-down time, as from localtime: years since 1900, months 0-11.
struct LocalTime {
  int year = 80, month = 0, day = 1, hour = 0, minute = 0, second = 0;
};

// MS-DOS date and time; before 1980 gives 1980-01-01, after 2107 the last
// day of 2107.
DosDateTime ToDosDateTime(const LocalTime& time);

// True when name is valid UTF-8 holding at least one non-ASCII character;
// such names are flagged as UTF-8 in the archive.
bool IsUtf8NonAscii(std::string_view name);

struct Entry {
  std::string name;
  uint16_t method = kMethodDeflated;
  bool maximum_compression = false;  // deflated at the highest level
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  DosDateTime modified;
  std::optional<int64_t> modified_unix;  // for the extended-timestamp field
  uint8_t host_system = kNativeHost;
  uint32_t external_attributes = 0;
  // Sizes in ZIP64 fields. Decided before the data is written, because the
  // local header's size must not change afterwards.
  bool zip64_sizes = false;
};

// Whether an entry of that size needs ZIP64 size fields; compressed data is
// never kept larger than the original, so the original's size decides.
inline bool NeedsZip64Sizes(uint64_t uncompressed_size) { return uncompressed_size >= kMax32; }

// The local header. Its length depends only on the name, zip64_sizes and
// whether modified_unix is set, so it can be written first and rewritten in
// place once the CRC and sizes are known.
std::string LocalHeader(const Entry& entry);

std::string CentralHeader(const Entry& entry);

// Whether the entry's central header has a ZIP64 field (its sizes, or an
// offset past 4 GiB).
bool UsesZip64(const Entry& entry);

// The records after the central directory. With zip64_entries (some entry
// uses ZIP64), the ZIP64 end record and its locator are written even when
// the classic fields would hold every value: readers such as Perl's
// Archive::Zip look for an entry's ZIP64 sizes only in an archive that has them.
std::string EndRecords(uint64_t entry_count, uint64_t central_offset, uint64_t central_size,
                       bool zip64_entries = false);

}  // namespace coffrelis::zip
