#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "rules/ElfImage.h"

namespace coffrelis {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  std::string WithField(size_t offset, size_t size, uint64_t value) const {
    std::string copy = library_;
    for (size_t i = 0; i < size; ++i) copy[offset + i] = static_cast<char>(value >> (8 * i));
    return copy;
  }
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

}  // namespace
}  // namespace coffrelis
