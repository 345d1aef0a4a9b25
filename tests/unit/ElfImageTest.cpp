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

// The segments of a library, changed one field at a time: the engine as
// built (its code in the segment that holds the headers, then the writable
// one) and a library laid out with its code apart (the headers, the code,
// the read-only data, then the writable segment), as most toolchains lay
// libraries out by default. Both are 64-bit and little-endian.
class ElfSegments : public testing::TestWithParam<const char*> {
 protected:
  const std::string library_ = ReadFile(GetParam());
  const std::string program_ = ReadFile("/proc/self/exe");

  ElfVerdict Check(const std::string& file) const {
    return CheckElfImage(file, file.size(), program_);
  }
  uint64_t Field(size_t offset, size_t size) const {
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;)
      value = (value << 8) | static_cast<uint8_t>(library_[offset + i]);
    return value;
  }
  // A program header, by its index: the offset of the entry.
  size_t Entry(size_t index) const { return static_cast<size_t>(Field(32, 8)) + 56 * index; }
  size_t Count() const { return static_cast<size_t>(Field(56, 2)); }
  size_t TableSize() const { return 56 * Count(); }
  static void Put(std::string& file, size_t offset, size_t size, uint64_t value) {
    for (size_t i = 0; i < size; ++i) file[offset + i] = static_cast<char>(value >> (8 * i));
  }
  std::string WithField(size_t offset, size_t size, uint64_t value) const {
    std::string copy = library_;
    Put(copy, offset, size, value);
    return copy;
  }
  size_t Loads() const {
    size_t loads = 0;
    for (size_t i = 0; i < Count(); ++i) {
      if (Field(Entry(i), 4) == 1) ++loads;
    }
    return loads;
  }
  // The entry of the n-th loadable segment.
  size_t Load(size_t n) const {
    for (size_t i = 0; i < Count(); ++i) {
      if (Field(Entry(i), 4) == 1 && n-- == 0) return Entry(i);
    }
    ADD_FAILURE() << "fewer loadable segments";
    return Entry(0);
  }
};

INSTANTIATE_TEST_SUITE_P(Layouts, ElfSegments,
                         testing::Values(COFFRELIS_ENGINE_LIBRARY, COFFRELIS_SEPARATE_CODE_LIBRARY),
                         [](const testing::TestParamInfo<const char*>& layout) {
                           return layout.index == 0 ? "TheEngine" : "SeparateCode";
                         });

TEST_P(ElfSegments, TheLayoutIsTheOneNamed) {
  ASSERT_EQ(library_.substr(4, 2), std::string("\x02\x01", 2));
  EXPECT_EQ(Check(library_), ElfVerdict::kWhole);
  // Headers, code, read-only data and data, each in a segment of its own:
  // the engine as the linker lays it out by default, and a library linked
  // with -z separate-code whatever the default.
  EXPECT_EQ(Loads(), 4u);
}

TEST_P(ElfSegments, ASegmentLeftOutOfTheLoadedChainIsDamage) {
  const size_t first = Load(0);
  const size_t second = Load(1);
  const size_t last = Load(Loads() - 1);
  const size_t before_last = Load(Loads() - 2);
  struct Case {
    const char* what;
    std::string file;
  };
  std::vector<Case> cases = {
      {"a type no system knows", WithField(last, 4, 0x40)},
      {"a type past the processors' range", WithField(last, 4, 0x80000001)},
      {"the first one made a note", WithField(first, 4, 4)},
      {"a segment starting a page further",
       WithField(second + 8, 8, Field(second + 8, 8) + 0x1000)},
      {"a segment starting before the end of the one before",
       WithField(last + 8, 8, Field(before_last + 8, 8))},
      {"more bytes from the file than in memory", WithField(last + 32, 8, Field(last + 40, 8) + 1)},
      {"fewer bytes from the file than in memory, not writable",
       WithField(first + 32, 8, Field(first + 40, 8) - 0x41)},
  };
  // The writable segment comes last: one left out between others is seen
  // by the hole it leaves before the next.
  if (Loads() > 2) cases.push_back({"a loadable segment made a note", WithField(second, 4, 4)});
  for (const auto& c : cases) EXPECT_EQ(Check(c.file), ElfVerdict::kDamaged) << c.what;
}

TEST_P(ElfSegments, SegmentsThatAreNotLoadedMayChange) {
  // A note or the stack's flags moving changes nothing the loader maps.
  for (size_t i = 0; i < Count(); ++i) {
    if (Field(Entry(i), 4) == 1 || Field(Entry(i), 4) == 2) continue;
    EXPECT_EQ(Check(WithField(Entry(i) + 4, 4, Field(Entry(i) + 4, 4) ^ 1)), ElfVerdict::kWhole)
        << "segment " << i;
  }
}

TEST_P(ElfSegments, OnlyTheHeaderAndTheProgramHeadersAreRead) {
  NotedReads file{library_};
  EXPECT_EQ(CheckElfFile(file.Reader(), library_.size(), program_), ElfVerdict::kWhole);
  const std::vector<std::pair<uint64_t, size_t>> expected = {{0, kElfHeaderSize},
                                                             {Field(32, 8), TableSize()}};
  EXPECT_EQ(file.reads, expected);
}

TEST_P(ElfSegments, ProgramHeadersFarIntoTheFileAreReadWhereTheHeaderSays) {
  // The table copied past the first 64 KiB, after the end of the file, and
  // the header pointing there; the table at its old place stays whole.
  const size_t moved_to = library_.size() + 65536;
  std::string moved = library_ + std::string(65536, '\0') + library_.substr(Entry(0), TableSize());
  Put(moved, 32, 8, moved_to);
  NotedReads file{moved};
  EXPECT_EQ(CheckElfFile(file.Reader(), moved.size(), program_), ElfVerdict::kWhole);
  ASSERT_EQ(file.reads.size(), 2u);
  EXPECT_EQ(file.reads[1], std::make_pair(uint64_t{moved_to}, TableSize()));
  // The first loadable segment made a note in the copy: the copy is what
  // is checked.
  Put(moved, moved_to + (Load(0) - Entry(0)), 4, 4);
  EXPECT_EQ(CheckElfFile(NotedReads{moved}.Reader(), moved.size(), program_), ElfVerdict::kDamaged);
}

TEST_P(ElfSegments, HeadersCutShortAreTruncated) {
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

TEST_P(ElfSegments, AProgramHeaderTableNoLinkerWritesIsNeverRead) {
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
