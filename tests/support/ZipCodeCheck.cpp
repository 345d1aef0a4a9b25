// The ZIP records are read by hand: the readers that parse them (libarchive,
// zlib's minizip) hand out inflated bytes, not the raw deflate stream.
#include "ZipCodeCheck.h"

#include <algorithm>
#include <fstream>

namespace coffrelis::testing_support {

namespace {

// Checks the deflate streams of a ZIP archive by going from its end to its data. FindDirectory
// finds the end record, or its ZIP64 counterpart, and gives the central directory's place;
// CheckZipCodes loads that directory whole and steps through its headers, with ApplyZip64 widening
// saturated values. Each entry's local header then tells where its data starts, and WalkStream
// feeds deflated data to a DeflateCodeCheck piece by piece. The first fault stops the walk, with
// its description in error.
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEnd = 0x06054b50;
constexpr uint32_t kZip64End = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
// The end record has 22 fixed bytes and a comment whose length is a 16-bit field, so it starts at
// most this far from the file's end.
constexpr uint64_t kMaxEndSearch = 22 + 65535;

// Reads a little-endian number of up to 8 bytes, last byte first: 50 4b 05 06 gives 0x06054b50.
// Nothing is checked here: the caller must make sure that at + size lies within bytes.
uint64_t Le(const std::string& bytes, size_t at, unsigned size) {
  uint64_t value = 0;
  for (unsigned i = size; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& path) : in_(path, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<uint64_t>(in_.tellg());
    }
  }
  bool ok() const { return static_cast<bool>(in_); }
  uint64_t size() const { return size_; }
  // count bytes at offset; false when the file is shorter.
  bool Read(uint64_t offset, size_t count, std::string& bytes) {
    bytes.resize(count);
    // Compared by subtraction because offsets come from the archive: offset + count could wrap
    // around 64 bits and pass.
    if (offset > size_ || count > size_ - offset) return false;
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(bytes.data(), static_cast<std::streamsize>(count));
    return static_cast<bool>(in_);
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

struct Directory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

bool FindDirectory(ArchiveFile& file, Directory& directory, std::string& error) {
  const uint64_t tail_size = std::min(file.size(), kMaxEndSearch);
  std::string tail;
  if (tail_size < 22 || !file.Read(file.size() - tail_size, tail_size, tail)) {
    error = "too short for a ZIP archive";
    return false;
  }
  // The end record is the last one whose comment reaches the file's end.
  size_t end = tail_size - 22 + 1;
  // Tries each start from the last possible one down to 0. When none fits, the final decrement
  // wraps end to SIZE_MAX, which the test below relies on. With a 22-byte tail, end starts at 1
  // and only index 0 is tried.
  while (end-- > 0) {
    if (Le(tail, end, 4) == kEnd && end + 22 + Le(tail, end + 20, 2) == tail_size) break;
  }
  if (end == SIZE_MAX) {
    error = "no end of central directory record";
    return false;
  }
  directory = {Le(tail, end + 10, 2), Le(tail, end + 12, 4), Le(tail, end + 16, 4)};
  // end is an index into tail; this turns it into an offset in the file.
  const uint64_t end_offset = file.size() - tail_size + end;
  std::string locator;
  // A ZIP64 locator, when there is one, is the 20 bytes right before the end record.
  if (end_offset >= 20 && file.Read(end_offset - 20, 20, locator) &&
      Le(locator, 0, 4) == kZip64Locator) {
    std::string record;
    if (!file.Read(Le(locator, 8, 8), 56, record) || Le(record, 0, 4) != kZip64End) {
      error = "the ZIP64 locator points to no ZIP64 end record";
      return false;
    }
    // All three values are replaced, whether or not the ordinary end record had them saturated.
    directory = {Le(record, 32, 8), Le(record, 40, 8), Le(record, 48, 8)};
  }
  return true;
}

// The values that the ZIP64 extra field holds in place of those saturated.
void ApplyZip64(const std::string& extra, uint64_t& size, uint64_t& compressed, uint64_t& offset) {
  // Each block is a 2-byte tag, a 2-byte length and its data; only tag 1 is the ZIP64 one.
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint64_t tag = Le(extra, at, 2), length = Le(extra, at + 2, 2);
    if (tag == 1) {
      size_t field = at + 4;
      // The block holds only the saturated values, in this fixed order, so field moves on only
      // when one is taken. If offset alone is saturated, it is the block's first 8 bytes.
      for (uint64_t* value : {&size, &compressed, &offset}) {
        if (*value == 0xFFFFFFFF && field + 8 <= at + 4 + length && field + 8 <= extra.size()) {
          *value = Le(extra, field, 8);
          field += 8;
        }
      }
      return;
    }
    at += 4 + length;
  }
}

bool WalkStream(ArchiveFile& file, uint64_t offset, const ZipEntryCodes& entry,
                DeflateBlockCounts& counts, std::string& error) {
  DeflateCodeCheck check;
  constexpr uint64_t kPiece = 1 << 20;
  std::string piece;
  // Pieces of 1 MiB bound the memory used whatever the entry's size; the last piece may be
  // shorter.
  for (uint64_t at = 0; at < entry.compressed_size; at += kPiece) {
    const auto take = static_cast<size_t>(std::min(kPiece, entry.compressed_size - at));
    if (!file.Read(offset + at, take, piece)) {
      error = "its data goes past the end of the file";
      return false;
    }
    if (!check.Feed({reinterpret_cast<const uint8_t*>(piece.data()), take}, error)) return false;
  }
  if (!check.Finish(error)) return false;
  counts = check.counts();
  if (counts.inflated_bytes != entry.size) {
    error = "inflates to " + std::to_string(counts.inflated_bytes) + " bytes, not " +
            std::to_string(entry.size);
    return false;
  }
  return true;
}

}  // namespace

// On failure, entries keeps those that passed before the faulty one.
bool CheckZipCodes(const std::string& path, std::vector<ZipEntryCodes>& entries,
                   std::string& error) {
  entries.clear();
  ArchiveFile file(path);
  Directory directory;
  if (!file.ok()) {
    error = "cannot open " + path;
    return false;
  }
  if (!FindDirectory(file, directory, error)) return false;
  std::string central;
  if (!file.Read(directory.offset, static_cast<size_t>(directory.size), central)) {
    error = "the central directory goes past the end of the file";
    return false;
  }
  size_t at = 0;
  for (uint64_t index = 0; index < directory.entries; ++index) {
    if (at + 46 > central.size() || Le(central, at, 4) != kCentralHeader) {
      error = "central header " + std::to_string(index) + " is missing";
      return false;
    }
    const size_t name_length = Le(central, at + 28, 2), extra_length = Le(central, at + 30, 2),
                 comment_length = Le(central, at + 32, 2);
    if (at + 46 + name_length + extra_length + comment_length > central.size()) {
      error = "central header " + std::to_string(index) + " is cut";
      return false;
    }
    ZipEntryCodes entry;
    entry.name = central.substr(at + 46, name_length);
    entry.method = static_cast<unsigned>(Le(central, at + 10, 2));
    entry.compressed_size = Le(central, at + 20, 4);
    entry.size = Le(central, at + 24, 4);
    uint64_t local_offset = Le(central, at + 42, 4);
    // The arguments follow the ZIP64 order, uncompressed size first, unlike the central header,
    // which has the compressed size first.
    ApplyZip64(central.substr(at + 46 + name_length, extra_length), entry.size,
               entry.compressed_size, local_offset);
    at += 46 + name_length + extra_length + comment_length;

    std::string local;
    if (!file.Read(local_offset, 30, local) || Le(local, 0, 4) != kLocalHeader) {
      error = entry.name + ": no local header at offset " + std::to_string(local_offset);
      return false;
    }
    // The name and extra lengths are read again from the local header, as its extra field may
    // differ in length from the central one. With a 5-byte name and no extra field, data starts 35
    // bytes after local_offset.
    const uint64_t data_offset = local_offset + 30 + Le(local, 26, 2) + Le(local, 28, 2);
    if (entry.method == 8) {
      if (!WalkStream(file, data_offset, entry, entry.counts, error)) {
        error = entry.name + ": " + error;
        return false;
      }
    } else if (entry.method != 0) {
      error =
          entry.name + ": method " + std::to_string(entry.method) + ", neither stored nor deflated";
      return false;
    }
    entries.push_back(entry);
  }
  return true;
}

}  // namespace coffrelis::testing_support
