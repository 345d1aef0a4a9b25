#include <gtest/gtest.h>
#include <zlib.h>

#include "Deflater.h"
#include "IndependentZipReader.h"
#include "TempFolder.h"
#include "ZipLayout.h"

namespace coffrelis::zip {
namespace {

// LocalTime counts years from 1900 and months from 0. DOS time packs hour, minute and half
// seconds, DOS date packs years since 1980, month and day: second 35 becomes 17, and year 126 is
// 2026, stored as 46. Times outside 1980 to 2107 are clamped to the nearest end, and second 60 is
// stored as 29, the largest half second.
TEST(ZipLayout, DosDateTime) {
  struct Case {
    LocalTime time;
    uint16_t dos_time, dos_date;
  };
  const Case cases[] = {
      {{126, 11, 14, 6, 21, 35}, (6 << 11) | (21 << 5) | 17, (46 << 9) | (12 << 5) | 14},
      {{80, 0, 1, 0, 0, 0}, 0, (1 << 5) | 1},
      {{70, 0, 1, 0, 0, 0}, 0, (1 << 5) | 1},  // before 1980: its first day
      {{207, 11, 31, 23, 59, 58}, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
      {{300, 5, 1, 1, 1, 1}, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
      {{100, 1, 29, 12, 0, 60}, (12 << 11) | 29, (20 << 9) | (2 << 5) | 29},  // leap second
  };
  for (const Case& c : cases) {
    const DosDateTime dos = ToDosDateTime(c.time);
    EXPECT_EQ(dos.time, c.dos_time) << c.time.year;
    EXPECT_EQ(dos.date, c.dos_date) << c.time.year;
  }
}

// One byte that breaks UTF-8 is enough to leave the whole name unflagged, as the last case shows
// with a valid é before FF.
TEST(ZipLayout, Utf8NamesAreFlaggedOnlyWhenValidAndNotAscii) {
  EXPECT_FALSE(IsUtf8NonAscii("report.txt"));
  EXPECT_FALSE(IsUtf8NonAscii(""));
  EXPECT_TRUE(IsUtf8NonAscii("r\xC3\xA9sum\xC3\xA9.txt"));
  EXPECT_TRUE(IsUtf8NonAscii("\xE2\x82\xAC.txt"));
  EXPECT_FALSE(IsUtf8NonAscii("r\xE9sum\xE9.txt"));  // Latin-1 bytes
  EXPECT_FALSE(IsUtf8NonAscii("\xC3\xA9\xFF"));
}

// Reads a little-endian 16-bit field: bytes 3F 03 give 0x033F. The casts to unsigned char keep
// bytes from 80 up from being sign-extended into the other half. Both at and at + 1 must lie
// inside bytes.
uint16_t U16At(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

uint64_t U64At(const std::string& bytes, size_t at, int length = 8) {
  uint64_t value = 0;
  for (int i = length - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

uint32_t U32At(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(U64At(bytes, at, 4));
}

// A header whose length changed with its sizes, CRC or method could not be overwritten in place
// without moving the data behind it. Only zip64_sizes may change the length, so it has to be
// settled first.
TEST(ZipLayout, LocalHeaderLengthDoesNotDependOnTheValuesFilledInLater) {
  Entry before;
  before.name = "a.txt";
  before.modified_unix = 1700000000;
  for (bool zip64 : {false, true}) {
    before.zip64_sizes = zip64;
    Entry after = before;
    after.crc32 = 0xDEADBEEF;
    // 5000000000 does not fit in 32 bits, so the large sizes go only with the ZIP64 form.
    after.compressed_size = zip64 ? 5000000000u : 1234;
    after.uncompressed_size = zip64 ? 6000000000u : 5678;
    after.method = kMethodStored;
    EXPECT_EQ(LocalHeader(before).size(), LocalHeader(after).size());
  }
}

TEST(ZipLayout, FlagsAndVersions) {
  Entry e;
  e.name = "\xC3\xA9t\xC3\xA9.txt";
  e.method = kMethodDeflated;
  e.maximum_compression = true;
  const std::string local = LocalHeader(e);
  EXPECT_EQ(U16At(local, 4), 20);                    // deflate needs 2.0
  EXPECT_EQ(U16At(local, 6), (1 << 11) | (1 << 1));  // UTF-8 name, maximum compression
  // maximum_compression stays set from above, yet the flags must come out as 0: that bit has a
  // meaning only for deflated data, and the new name is ASCII.
  e.name = "a.gz";
  e.method = kMethodStored;
  e.zip64_sizes = true;
  const std::string zip64 = LocalHeader(e);
  EXPECT_EQ(U16At(zip64, 4), 45);
  EXPECT_EQ(U16At(zip64, 6), 0);
  // In the central header, offset 4 holds the version made by, not the version needed: the system
  // in the high byte, 63 for specification 6.3 in the low one.
  const std::string central = CentralHeader(e);
  EXPECT_EQ(U16At(central, 4), (3 << 8) | 63);  // made on Unix
}

// The central header names the system the entry was made on, which says how
// its external attributes read, and holds them as given.
TEST(ZipLayout, MadeBySystemAndExternalAttributes) {
  struct Case {
    uint8_t host;
    uint32_t external;
  };
  // Unix entries carry the file mode in the upper 16 bits and may add DOS bits below; DOS entries
  // use only the low bits here.
  const Case cases[] = {
      {kHostUnix, (0100640u << 16)},                 // rw-r----- file
      {kHostUnix, (0100444u << 16) | kDosReadOnly},  // r--r--r-- file
      {kHostDos, 0x20},                              // archive bit
      {kHostDos, 0x21},                              // archive, read-only
  };
  for (const Case& c : cases) {
    Entry e;
    e.name = "a.txt";
    e.host_system = c.host;
    e.external_attributes = c.external;
    const std::string central = CentralHeader(e);
    EXPECT_EQ(U16At(central, 4), (c.host << 8) | 63);
    // The 32-bit attributes start at offset 38 and are put together from two halves, low half
    // first.
    EXPECT_EQ(U16At(central, 38) | (static_cast<uint32_t>(U16At(central, 40)) << 16), c.external);
  }
}

// Builds a whole archive from the records, as the engine lays it out, and
// has libarchive read it.
TEST(ZipLayout, RecordsMakeAnArchiveAnIndependentReaderOpens) {
  const std::string text(100000, 'a');
  std::string deflated;
  std::string error;
  auto deflater = MakeDeflater(DeflateSettings{}, error);
  ASSERT_TRUE(deflater) << error;
  // The true marks this as the last input, so the deflate stream is complete.
  ASSERT_TRUE(deflater->Feed({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, true,
                             deflated, error));
  const std::string stored = "stored bytes";

  std::string archive;
  std::vector<Entry> entries;
  const auto add = [&](const std::string& name, uint16_t method, const std::string& original,
                       const std::string& data, bool zip64) {
    Entry e;
    e.name = name;
    e.method = method;
    // The CRC covers the original bytes, not the compressed ones in data.
    e.crc32 = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(original.data()),
                                          static_cast<uInt>(original.size())));
    e.compressed_size = data.size();
    e.uncompressed_size = original.size();
    // Must be taken before the header is appended, while the archive's size is still where this
    // entry starts.
    e.local_header_offset = archive.size();
    // The DOS fields and the Unix time name the same moment, 2026-01-02 03:04:06, the latter in
    // UTC.
    e.modified = ToDosDateTime({126, 0, 2, 3, 4, 6});
    e.modified_unix = 1767323046;
    e.zip64_sizes = zip64;
    archive += LocalHeader(e) + data;
    entries.push_back(e);
  };
  add("a.txt", kMethodDeflated, text, deflated, false);
  add("b.gz", kMethodStored, stored, stored, false);
  add("c.bin", kMethodStored, stored, stored, true);  // ZIP64 fields on a small entry
  const uint64_t central_offset = archive.size();
  std::string central;
  for (const Entry& e : entries) central += CentralHeader(e);
  archive += central + EndRecords(entries.size(), central_offset, central.size());

  testing_support::TempFolder folder;
  const auto read = testing_support::ReadZip(folder.Write("layout.zip", archive));
  ASSERT_TRUE(read.ok) << read.error;
  // Stops the test here on a wrong count, since the checks below index the entries.
  ASSERT_EQ(read.entries.size(), 3u);
  EXPECT_EQ(read.entries[0].name, "a.txt");
  EXPECT_EQ(read.entries[0].data, text);
  EXPECT_EQ(read.entries[0].modified_unix, 1767323046);
  EXPECT_EQ(read.entries[1].name, "b.gz");
  EXPECT_EQ(read.entries[1].data, stored);
  EXPECT_EQ(read.entries[2].data, stored);
}

// The classic end record is 22 bytes. ZIP64 puts a 56-byte record and a 20-byte locator before it,
// 98 in all, once the offset passes 32 bits or the entry count passes 16 bits, as 70000 does. The
// classic record then starts at 76, and its offset field, 16 bytes in, is filled with FF to send
// readers to the ZIP64 record.
TEST(ZipLayout, EndRecordsTurnToZip64OnlyWhenNeeded) {
  const std::string classic = EndRecords(1, 100, 50);
  EXPECT_EQ(classic.size(), 22u);
  const std::string big = EndRecords(1, 5000000000u, 60);
  ASSERT_EQ(big.size(), 56u + 20u + 22u);
  EXPECT_EQ(big.substr(0, 4), std::string("PK\x06\x06", 4));
  EXPECT_EQ(big.substr(56, 4), std::string("PK\x06\x07", 4));
  EXPECT_EQ(big.substr(76, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(big.substr(76 + 16, 4), std::string("\xFF\xFF\xFF\xFF", 4));  // offset in ZIP64
  EXPECT_EQ(EndRecords(70000, 100, 50).size(), 98u);                      // too many entries
}

// An archive with an entry in ZIP64 carries the ZIP64 end record and its
// locator whatever its other values: some readers take an entry's ZIP64
// sizes only from an archive that has them.
TEST(ZipLayout, AnEntryInZip64BringsTheZip64EndRecords) {
  const std::string records = EndRecords(1, 4294967400u, 77, true);
  ASSERT_EQ(records.size(), 56u + 20u + 22u);
  EXPECT_EQ(records.substr(0, 4), std::string("PK\x06\x06", 4));
  EXPECT_EQ(U64At(records, 4), 44u);           // the rest of the record
  EXPECT_EQ(U16At(records, 14), 45);           // version needed: ZIP64
  EXPECT_EQ(U64At(records, 24), 1u);           // entries on this disk
  EXPECT_EQ(U64At(records, 32), 1u);           // entries in all
  EXPECT_EQ(U64At(records, 40), 77u);          // the central directory's size
  EXPECT_EQ(U64At(records, 48), 4294967400u);  // and its offset
  EXPECT_EQ(records.substr(56, 4), std::string("PK\x06\x07", 4));
  EXPECT_EQ(U64At(records, 64), 4294967400u + 77);  // where the ZIP64 end record is
  EXPECT_EQ(U32At(records, 72), 1u);                // disks
  EXPECT_EQ(records.substr(76, 4), std::string("PK\x05\x06", 4));

  // Small values, and an entry with ZIP64 sizes: the classic fields keep them.
  const std::string small = EndRecords(1, 300, 77, true);
  ASSERT_EQ(small.size(), 98u);
  EXPECT_EQ(U64At(small, 64), 377u);
  EXPECT_EQ(U32At(small, 76 + 12), 77u);
  EXPECT_EQ(U32At(small, 76 + 16), 300u);
  EXPECT_EQ(EndRecords(1, 300, 77, false).size(), 22u);

  Entry plain;
  EXPECT_FALSE(UsesZip64(plain));
  Entry sized = plain;
  sized.zip64_sizes = true;
  EXPECT_TRUE(UsesZip64(sized));
  Entry far = plain;
  far.local_header_offset = kMax32;
  EXPECT_TRUE(UsesZip64(far));
}

}  // namespace
}  // namespace coffrelis::zip
