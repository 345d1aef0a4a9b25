#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "TempFolder.h"
#include "rules/PendingName.h"

namespace coffrelis {
namespace {

TEST(PendingName, TakesExactlyTheEnginesNames) {
  const struct {
    const char* name;
    bool pending;
  } cases[] = {
      {".coffrelis-aZ09xY", true},
      {".coffrelis-000000", true},
      {".coffrelis-XXXXXX", true},  // the template itself could be drawn
      {".coffrelis-aZ09x", false},  // one short
      {".coffrelis-aZ09xYz", false},
      {".coffrelis-aZ09x.", false},
      {".coffrelis-aZ09x-", false},
      {".coffrelis-aZ09x\xe9", false},
      {".Coffrelis-aZ09xY", false},  // letter case counts: the engine writes it so
      {"coffrelis-aZ09xY", false},
      {"..coffrelis-aZ09x", false},
      {".coffrelis-aZ09xY.zip", false},
      {"a.coffrelis-aZ09xY", false},
      {".coffrelis_aZ09xY", false},
      {".coffrelis-", false},
      {"", false},
      {"~coffrelis-32-0.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPendingName(c.name), c.pending) << c.name;
}

TEST(PendingName, TemplateIsHiddenAndEndsInSixX) {
  const std::string name = PendingNameTemplate();
  EXPECT_TRUE(name.starts_with('.'));
  EXPECT_TRUE(name.ends_with("XXXXXX"));
  EXPECT_TRUE(IsPendingName(name));
}

TEST(PendingName, NamesTheSystemDrawsFromTheTemplateMatch) {
  testing_support::TempFolder folder;
  for (int i = 0; i < 50; ++i) {
    std::string path = folder.Path(PendingNameTemplate());
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(IsPendingName(name)) << name;
    unlink(path.c_str());
  }
}

}  // namespace
}  // namespace coffrelis
