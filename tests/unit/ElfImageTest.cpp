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

}  // namespace
}  // namespace coffrelis
