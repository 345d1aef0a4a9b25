/*
 * Pins the exact French text of the run summary line, accents as UTF-8 bytes, and of the engine
 * version inside it.
 */
#include <gtest/gtest.h>

#include "rules/RunSummary.h"

namespace coffrelis {
namespace {

TEST(RunSummary, SaysWhenWhatBecameOfTheFilesTheEngineAndHowLong) {
  // The kept count is not passed in: 12 archived less 10 deleted gives 2. 3.44 seconds is cut to
  // 3,4.
  EXPECT_EQ(
      RunSummaryLine("2027-01-02 03:04:05", "Daily", {12, 10, 1}, 201, 3.44),
      "Bilan : travail Daily du 2027-01-02 03:04:05, 12 archiv\xC3\xA9s, 10 supprim\xC3\xA9s, "
      "2 gard\xC3\xA9s, 1 en \xC3\xA9"
      "chec, moteur 2.01, 3,4 s");
  EXPECT_EQ(RunSummaryLine("2027-01-02 03:04:05", "", {}, 0, 0.0),
            "Bilan : travail  du 2027-01-02 03:04:05, 0 archiv\xC3\xA9s, 0 supprim\xC3\xA9s, "
            "0 gard\xC3\xA9s, 0 en \xC3\xA9"
            "chec, moteur aucun, 0,0 s");
}

TEST(RunSummary, EngineVersionsReadAsReleases) {
  // 201 is 2 * 100 + 1, the remainder padded to two digits.
  EXPECT_EQ(EngineVersionText(201), "2.01");
  EXPECT_EQ(EngineVersionText(172), "1.72");
  EXPECT_EQ(EngineVersionText(1000), "10.00");
  EXPECT_EQ(EngineVersionText(0), "aucun");
  EXPECT_EQ(EngineVersionText(-3), "aucun");
}

}  // namespace
}  // namespace coffrelis
