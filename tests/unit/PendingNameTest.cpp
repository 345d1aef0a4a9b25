#include <gtest/gtest.h>

#include <set>

#include "ZipLayout.h"
#include "rules/PendingName.h"

namespace coffrelis {
namespace {

TEST(PendingName, TakesExactlyTheEnginesNames) {
  const struct {
    const char* name;
    bool pending;
  } cases[] = {
      {".coffrelis-aZ09xYaZ09xYaZ09.tmp", true},
      {".coffrelis-0000000000000000.tmp", true},
      {".coffrelis-aZ09xYaZ09xYaZ0.tmp", false},  // one short
      {".coffrelis-aZ09xYaZ09xYaZ09x.tmp", false},
      {".coffrelis-aZ09xYaZ09xYaZ0-.tmp", false},
      {".coffrelis-aZ09xYaZ09xYaZ0\xe9.tmp", false},
      {".coffrelis-aZ09xYaZ09xYaZ09.TMP", false},  // letter case counts: the engine writes it so
      {".Coffrelis-aZ09xYaZ09xYaZ09.tmp", false},
      {".coffrelis-aZ09xYaZ09xYaZ09", false},
      {".coffrelis-aZ09xYaZ09xYaZ09.tmp.zip", false},
      {"coffrelis-aZ09xYaZ09xYaZ09.tmp", false},
      {"a.coffrelis-aZ09xYaZ09xYaZ09.tmp", false},
      // Names a person gives, and the shorter names of earlier versions.
      {".coffrelis-config", false},
      {".coffrelis-backup", false},
      {".coffrelis-aZ09xY", false},
      {"~coffrelis-32-0.tmp", false},
      {".coffrelis-.tmp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPendingName(c.name), c.pending) << c.name;
}

TEST(PendingName, EveryDrawnNameIsHiddenAndMatches) {
  std::array<uint8_t, kPendingRandomLength> random{};
  // Every byte value, at every place: each gives a letter or a digit.
  for (int value = 0; value < 256; ++value) {
    random.fill(static_cast<uint8_t>(value));
    random[static_cast<size_t>(value) % kPendingRandomLength] = static_cast<uint8_t>(255 - value);
    const std::string name = PendingName(random);
    EXPECT_TRUE(name.starts_with('.')) << name;
    EXPECT_TRUE(IsPendingName(name)) << name;
  }
}

TEST(PendingName, EachOfTheFirst62ByteValuesGivesItsOwnLetter) {
  std::array<uint8_t, kPendingRandomLength> random{};
  std::set<std::string> names;
  for (int value = 0; value < 62; ++value) {
    random[5] = static_cast<uint8_t>(value);
    names.insert(PendingName(random));
  }
  EXPECT_EQ(names.size(), 62u);
}

TEST(PendingName, SeedsGiveNamesOfTheirOwn) {
  // Seeds as the fallback makes them: a time, a process, a counter, each
  // moved by one step, give names unlike each other.
  std::set<std::string> names;
  const uint64_t base = 0x0123456789ABCDEFu;
  for (uint64_t step = 0; step < 64; ++step) {
    for (const uint64_t seed : {base + step, base ^ (step << 20), base ^ (step << 40)}) {
      const std::string name = PendingName(PendingRandomFromSeed(seed));
      EXPECT_TRUE(IsPendingName(name)) << name;
      names.insert(name);
    }
  }
  EXPECT_EQ(names.size(), 64u * 3 - 2);  // step 0 gives the base seed three times
  EXPECT_EQ(PendingRandomFromSeed(base), PendingRandomFromSeed(base));
}

TEST(PendingName, ArchivesStartAsAPendingArchiveAlwaysDoes) {
  zip::Entry entry;
  entry.name = "a.txt";
  EXPECT_TRUE(zip::LocalHeader(entry).starts_with(PendingArchiveStart()));
}

TEST(PendingName, ClaimMarkerIsNoTextAPersonWrites) {
  const std::string_view marker = ClaimMarker();
  ASSERT_GT(marker.size(), 16u);
  EXPECT_EQ(marker.front(), '\0');
  EXPECT_FALSE(marker.starts_with(PendingArchiveStart()));
}

}  // namespace
}  // namespace coffrelis
