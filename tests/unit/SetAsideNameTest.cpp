/*
 * Checks that set-aside folder names, kept names and pending archive names stay distinct. A folder
 * name built from random bytes must be recognised by IsSetAsideFolderName and refused by
 * IsPendingName; a kept name, built from a file's name and a number, must be refused by both.
 */
#include <gtest/gtest.h>

#include "rules/PendingName.h"
#include "rules/SetAsideName.h"

namespace coffrelis {
namespace {

TEST(SetAsideName, TakesExactlyItsOwnNames) {
  // A match is the exact lower-case prefix, then 16 ASCII letters or digits ending the name.
  const struct {
    const char* name;
    bool ours;
  } cases[] = {
      {".coffrelis-aside-aZ09xYaZ09xYaZ09", true},
      {".coffrelis-aside-0000000000000000", true},
      {".coffrelis-aside-aZ09xYaZ09xYaZ0", false},  // one short
      {".coffrelis-aside-aZ09xYaZ09xYaZ09x", false},
      {".coffrelis-aside-aZ09xYaZ09xYaZ0-", false},
      {".coffrelis-aside-aZ09xYaZ09xYaZ0\xe9", false},
      {".Coffrelis-aside-aZ09xYaZ09xYaZ09", false},
      {".coffrelis-aside-aZ09xYaZ09xYaZ09.tmp", false},
      {"coffrelis-aside-aZ09xYaZ09xYaZ09", false},
      {".coffrelis-aZ09xYaZ09xYaZ09.tmp", false},  // a pending archive
      {".coffrelis-aside-", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSetAsideFolderName(c.name), c.ours) << c.name;
}

TEST(SetAsideName, EveryDrawnNameIsHiddenOursAndNoPendingArchive) {
  std::array<uint8_t, kSetAsideRandomLength> random{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    random.fill(static_cast<uint8_t>(byte));
    // One byte differs from the rest, at a place that moves each round: for 0, the first is 255
    // and the others 0.
    random[byte % kSetAsideRandomLength] = static_cast<uint8_t>(255 - byte);
    const std::string name = SetAsideFolderName(random);
    EXPECT_EQ(name[0], '.') << name;
    EXPECT_TRUE(IsSetAsideFolderName(name)) << name;
    EXPECT_FALSE(IsPendingName(name)) << name;
  }
}

TEST(SetAsideName, DifferentBytesGiveDifferentNames) {
  std::array<uint8_t, kSetAsideRandomLength> first{}, second{};
  // A change in this single byte must reach the name; index 7 needs at least 8 random bytes.
  second[7] = 1;
  EXPECT_NE(SetAsideFolderName(first), SetAsideFolderName(second));
}

TEST(SetAsideName, AKeptNameIsVisibleAndNeverAPendingArchive) {
  const struct {
    const char* name;
    unsigned n;
    const char* kept;
  } cases[] = {
      {"a.txt", 1, "a.txt.coffrelis-1"},
      {"a.txt", 12, "a.txt.coffrelis-12"},
      {"README", 2, "README.coffrelis-2"},
      {".coffrelis-aZ09xYaZ09xYaZ09.tmp", 1, ".coffrelis-aZ09xYaZ09xYaZ09.tmp.coffrelis-1"},
  };
  for (const auto& c : cases) {
    // The suffix follows the whole name, so a pending archive's name no longer ends in .tmp.
    const std::string kept = KeptAsideName(c.name, c.n);
    EXPECT_EQ(kept, c.kept);
    EXPECT_FALSE(IsPendingName(kept)) << kept;
    EXPECT_FALSE(IsSetAsideFolderName(kept)) << kept;
  }
}

}  // namespace
}  // namespace coffrelis
