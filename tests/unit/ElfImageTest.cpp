#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "rules/ElfImage.h"

namespace coffrelis {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file in memory read through the check's reader, every read noted; the
// reader has only its first `available` bytes, as of a file that shrank
// after its size was taken.
struct NotedReads {
  explicit NotedReads(std::string bytes, size_t first = std::string::npos)
      : file(std::move(bytes)), available(first) {}

  std::string file;
  size_t available;
  std::vector<std::pair<uint64_t, size_t>> reads;

  ElfFileReader Reader() {
    return [this](uint64_t offset, size_t size) {
      reads.emplace_back(offset, size);
      const std::string_view there = std::string_view(file).substr(0, available);
      return offset >= there.size() ? std::string()
                                    : std::string(there.substr(static_cast<size_t>(offset), size));
    };
  }
};

// The engine library as built, and the program running these tests.
class ElfImage : public testing::Test {
 protected:
  const std::string library_ = ReadFile(COFFRELIS_ENGINE_LIBRARY);
  const std::string program_ = ReadFile("/proc/self/exe");

  ElfVerdict Check(const std::string& file) const {
    return CheckElfImage(file, file.size(), program_);
  }
};

TEST_F(ElfImage, TheBuiltEngineIsWhole) {
  ASSERT_GT(library_.size(), 100000u);
  EXPECT_EQ(Check(library_), ElfVerdict::kWhole);
}

TEST_F(ElfImage, ACopyCutShortIsTruncatedOrNoElf) {
  const struct {
    size_t size;
    ElfVerdict verdict;
  } cases[] = {
      {0, ElfVerdict::kNotElf},         {3, ElfVerdict::kNotElf},
      {16, ElfVerdict::kNotElf},        {40, ElfVerdict::kTruncated},
      {63, ElfVerdict::kTruncated},     {100, ElfVerdict::kTruncated},
      {4096, ElfVerdict::kTruncated},   {40000, ElfVerdict::kTruncated},
      {100000, ElfVerdict::kTruncated},  // the engine's code alone is larger
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(library_.substr(0, c.size)), c.verdict) << c.size;
  }
}

TEST_F(ElfImage, OnlyTheHeadNeedsToBeGivenWithTheWholeSize) {
  // The caller reads the headers only; the size says how far segments reach.
  const std::string head = library_.substr(0, 65536);
  EXPECT_EQ(CheckElfImage(head, library_.size(), program_), ElfVerdict::kWhole);
  EXPECT_EQ(CheckElfImage(head, 40000, program_), ElfVerdict::kTruncated);
}

TEST_F(ElfImage, ForeignOrOtherFilesAreRefused) {
  const auto changed = [&](size_t offset, char byte) {
    std::string copy = library_;
    copy[offset] = byte;
    return copy;
  };
  const struct {
    const char* what;
    std::string file;
    ElfVerdict verdict;
  } cases[] = {
      {"text", "[Daily]\nEXTENSION=txt\n", ElfVerdict::kNotElf},
      {"32-bit class", changed(4, 1), ElfVerdict::kOtherArchitecture},
      {"big-endian", changed(5, 2), ElfVerdict::kOtherArchitecture},
      {"another machine", changed(18, static_cast<char>(library_[18] ^ 0x55)),
       ElfVerdict::kOtherArchitecture},
      {"an executable", changed(16, 2), ElfVerdict::kNotSharedObject},
      {"no program headers", changed(56, 0), ElfVerdict::kTruncated},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.file), c.verdict) << c.what;
}

TEST_F(ElfImage, TheProgramsHeaderAloneIsEnoughOfIt) {
  EXPECT_EQ(CheckElfImage(library_, library_.size(), program_.substr(0, kElfHeaderSize)),
            ElfVerdict::kWhole);
}

// A program header of the built library, by its index: (offset of the
// entry, its type). The library is 64-bit and little-endian.
class ElfSegments : public ElfImage {
 protected:
  uint64_t Field(size_t offset, size_t size) const {
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;)
      value = (value << 8) | static_cast<uint8_t>(library_[offset + i]);
    return value;
  }
  size_t Entry(size_t index) const { return static_cast<size_t>(Field(32, 8)) + 56 * index; }
  size_t Count() const { return static_cast<size_t>(Field(56, 2)); }
  static void Put(std::string& file, size_t offset, size_t size, uint64_t value) {
    for (size_t i = 0; i < size; ++i) file[offset + i] = static_cast<char>(value >> (8 * i));
  }
  std::string WithField(size_t offset, size_t size, uint64_t value) const {
    std::string copy = library_;
    Put(copy, offset, size, value);
    return copy;
  }
  size_t TableSize() const { return 56 * Count(); }
  // The index of the n-th loadable segment.
  size_t Load(size_t n) const {
    for (size_t i = 0; i < Count(); ++i) {
      if (Field(Entry(i), 4) == 1 && n-- == 0) return i;
    }
    ADD_FAILURE() << "fewer loadable segments";
    return 0;
  }
};

TEST_F(ElfSegments, ASegmentLeftOutOfTheLoadedChainIsDamage) {
  ASSERT_EQ(library_.substr(4, 2), std::string("\x02\x01", 2));
  const size_t second = Entry(Load(1));
  const size_t third = Entry(Load(2));
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"a type no system knows", WithField(third, 4, 0x40)},
      {"a type past the processors' range", WithField(third, 4, 0x80000001)},
      {"a loadable segment made a note", WithField(third, 4, 4)},
      {"the first one made a note", WithField(Entry(Load(0)), 4, 4)},
      {"a segment starting a page further",
       WithField(second + 8, 8, Field(second + 8, 8) + 0x1000)},
      {"a segment starting before the end of the one before",
       WithField(third + 8, 8, Field(second + 8, 8))},
      {"more bytes from the file than in memory",
       WithField(third + 32, 8, Field(third + 40, 8) + 1)},
      {"fewer bytes from the file than in memory, not writable",
       WithField(second + 32, 8, Field(second + 40, 8) - 0x41)},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.file), ElfVerdict::kDamaged) << c.what;
}

TEST_F(ElfSegments, SegmentsThatAreNotLoadedMayChange) {
  // A note or the stack's flags moving changes nothing the loader maps.
  for (size_t i = 0; i < Count(); ++i) {
    if (Field(Entry(i), 4) == 1 || Field(Entry(i), 4) == 2) continue;
    EXPECT_EQ(Check(WithField(Entry(i) + 4, 4, Field(Entry(i) + 4, 4) ^ 1)), ElfVerdict::kWhole)
        << "segment " << i;
  }
}

TEST_F(ElfSegments, OnlyTheHeaderAndTheProgramHeadersAreRead) {
  NotedReads file{library_};
  EXPECT_EQ(CheckElfFile(file.Reader(), library_.size(), program_), ElfVerdict::kWhole);
  const std::vector<std::pair<uint64_t, size_t>> expected = {{0, kElfHeaderSize},
                                                             {Field(32, 8), TableSize()}};
  EXPECT_EQ(file.reads, expected);
}

TEST_F(ElfSegments, ProgramHeadersFarIntoTheFileAreReadWhereTheHeaderSays) {
  // The table copied to the end of the file, past the first 64 KiB, and
  // the header pointing there; the copy at its old place stays whole.
  ASSERT_GT(library_.size(), 65536u);
  std::string moved = library_ + library_.substr(Entry(0), TableSize());
  Put(moved, 32, 8, library_.size());
  NotedReads file{moved};
  EXPECT_EQ(CheckElfFile(file.Reader(), moved.size(), program_), ElfVerdict::kWhole);
  ASSERT_EQ(file.reads.size(), 2u);
  EXPECT_EQ(file.reads[1], std::make_pair(uint64_t{library_.size()}, TableSize()));
  // A loadable segment made a note in the copy: that copy is what is checked.
  const size_t second_in_copy = library_.size() + (Entry(Load(1)) - Entry(0));
  Put(moved, second_in_copy, 4, 4);
  EXPECT_EQ(CheckElfFile(NotedReads{moved}.Reader(), moved.size(), program_), ElfVerdict::kDamaged);
}

TEST_F(ElfSegments, HeadersCutShortAreTruncated) {
  // The file's size says the whole library; the reader gives only the
  // first bytes. The headers are all the check needs.
  const size_t headers = Entry(0) + TableSize();
  const struct {
    size_t available;
    ElfVerdict verdict;
  } cases[] = {
      {0, ElfVerdict::kNotElf},
      {19, ElfVerdict::kNotElf},
      {40, ElfVerdict::kTruncated},
      {kElfHeaderSize - 1, ElfVerdict::kTruncated},
      {kElfHeaderSize, ElfVerdict::kTruncated},
      {headers - 1, ElfVerdict::kTruncated},
      {headers, ElfVerdict::kWhole},
  };
  for (const auto& c : cases) {
    NotedReads file{library_, c.available};
    EXPECT_EQ(CheckElfFile(file.Reader(), library_.size(), program_), c.verdict) << c.available;
  }
}

TEST_F(ElfSegments, AProgramHeaderTableNoLinkerWritesIsNeverRead) {
  // Entries wider than they are, or a count in the thousands, in a file big
  // enough to hold them: refused before anything that large is read.
  const struct {
    uint64_t entry_size, count;
  } cases[] = {{0xffff, 0xffff}, {56, 0xffff}, {0x4000, 5}};
  for (const auto& c : cases) {
    std::string file = WithField(54, 2, c.entry_size);
    Put(file, 56, 2, c.count);
    NotedReads noted{file};
    EXPECT_EQ(CheckElfFile(noted.Reader(), uint64_t{1} << 40, program_), ElfVerdict::kDamaged)
        << c.entry_size << " x " << c.count;
    for (const auto& read : noted.reads) EXPECT_LE(read.second, kElfProgramHeadersLimit);
  }
}

}  // namespace
}  // namespace coffrelis
