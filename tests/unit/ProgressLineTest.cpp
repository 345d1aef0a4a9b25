#include <gtest/gtest.h>

#include "rules/ProgressLine.h"

namespace coffrelis {
namespace {

TEST(ProgressLine, FormatsPercentRateAndTimeLeft) {
  struct Case {
    std::string name;
    uint64_t done, total;
    double seconds;
    size_t width;
    std::string expected;
  };
  const Case cases[] = {
      {"a.log", 50'000'000, 200'000'000, 4.0, 79, "a.log : 25 % - 12,5 Mo/s - reste 0:12"},
      {"a.log", 0, 100, 1.0, 79, "a.log : 0 % - 0,0 Mo/s - reste ?"},
      {"a.log", 100, 100, 1.0, 79, "a.log : 100 % - 0,0 Mo/s - reste 0:00"},
      {"a.log", 1'000'000, 10'000'000'000, 1.0, 79, "a.log : 0 % - 1,0 Mo/s - reste 2:46:39"},
      {"vide.log", 0, 0, 2.0, 79, "vide.log : 100 % - 0,0 Mo/s - reste 0:00"},
      // Too long: the name loses its beginning, never the figures.
      {"un-nom-bien-trop-long.log", 1'000'000, 2'000'000, 1.0, 42,
       "...long.log : 50 % - 1,0 Mo/s - reste 0:01"},
      // Not cut inside a two-byte character.
      {"xxxxxx\xC3\xA9t\xC3\xA9.log", 1'000'000, 2'000'000, 1.0, 42,
       "...t\xC3\xA9.log : 50 % - 1,0 Mo/s - reste 0:01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatProgress(c.name, c.done, c.total, c.seconds, c.width), c.expected) << c.name;
    EXPECT_LE(FormatProgress(c.name, c.done, c.total, c.seconds, c.width).size(), c.width);
  }
}

// Compressing counts for fifteen sixteenths of a file's work, reading it back
// for the last: the whole only once both are done, never more.
TEST(ProgressLine, WorkDoneReachesTheFileSizeOnlyOnceTheEntryIsProved) {
  struct Case {
    uint64_t compressed, proved, expected;
  };
  const Case cases[] = {
      {0, 0, 0},         {1600, 0, 1500},
      {1600, 800, 1550}, {1600, 1600, 1600},
      {15, 0, 15},  // fewer than sixteen bytes: no share to give reading back
      {15, 15, 15},      {uint64_t{1} << 40, uint64_t{1} << 40, uint64_t{1} << 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkDone(c.compressed, c.proved), c.expected) << c.compressed << ", " << c.proved;
  }
  // Growing with each part; short of the whole while any is left.
  const uint64_t size = 10'000'019;
  uint64_t before = 0;
  for (uint64_t compressed = 0; compressed <= size; compressed += size / 7) {
    const uint64_t done = WorkDone(compressed, 0);
    EXPECT_GE(done, before);
    EXPECT_LT(done, size);
    before = done;
  }
  for (const uint64_t proved : {uint64_t{0}, size / 3, size / 2, size - 16}) {
    const uint64_t done = WorkDone(size, proved);
    EXPECT_GE(done, before);
    EXPECT_LT(done, size);
    before = done;
  }
  EXPECT_EQ(WorkDone(size, size), size);
}

TEST(ProgressLine, DrawsOnlyForLongFilesAndClearsWhatItDrew) {
  ProgressLine line;
  // A quick file: nothing, not even a clearing.
  EXPECT_EQ(line.Update("a", 0, 10, false, 100.0), "");
  EXPECT_EQ(line.Update("a", 10, 10, false, 100.5), "");
  EXPECT_EQ(line.Update("a", 10, 10, true, 100.6), "");
  // A long file: drawn after a second, not more often than its interval.
  EXPECT_EQ(line.Update("b", 0, 100, false, 200.0), "");
  const std::string first = line.Update("b", 10, 100, false, 201.5);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.substr(0, 1), "\r");
  EXPECT_NE(first.find("b : 10 %"), std::string::npos) << first;
  EXPECT_EQ(line.Update("b", 11, 100, false, 201.6), "");
  const std::string second = line.Update("b", 50, 100, false, 202.0);
  EXPECT_NE(second.find("b : 50 %"), std::string::npos) << second;
  EXPECT_EQ(second.size(), first.size());  // same width, nothing left of the first
  const std::string clear = line.Update("b", 100, 100, true, 203.0);
  EXPECT_EQ(clear, "\r" + std::string(first.size() - 1, ' ') + "\r");
  // The next file starts its own second.
  EXPECT_EQ(line.Update("c", 0, 100, false, 203.1), "");
  EXPECT_EQ(line.Update("c", 5, 100, false, 203.9), "");
}

}  // namespace
}  // namespace coffrelis
