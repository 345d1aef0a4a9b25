#include <gtest/gtest.h>

#include <utility>

#include "rules/PathRules.h"

namespace coffrelis {
namespace {

struct ReplaceCase {
  PathStyle style;
  const char* path;
  const char* extension;
  const char* expected;
};

TEST(PathRules, ReplaceExtension) {
  const ReplaceCase cases[] = {
      {kWindowsPaths, R"(C:\d\a.txt)", ".zip", R"(C:\d\a.zip)"},
      {kWindowsPaths, R"(C:\d\a.b.txt)", ".zip", R"(C:\d\a.b.zip)"},
      {kWindowsPaths, R"(C:\d\README)", ".zip", R"(C:\d\README.zip)"},
      {kWindowsPaths, R"(C:\d.x\a)", ".zip", R"(C:\d.x\a.zip)"},
      {kWindowsPaths, R"(C:\d\.txt)", ".zip", R"(C:\d\.zip)"},
      {kWindowsPaths, R"(C:a)", ".zip", R"(C:a.zip)"},
      {kWindowsPaths, R"(C:\Tools\Coffrelis.exe)", ".ini", R"(C:\Tools\Coffrelis.ini)"},
      {kPosixPaths, "/d/a.txt", ".zip", "/d/a.zip"},
      {kPosixPaths, "/d/a.b.txt", ".zip", "/d/a.b.zip"},
      {kPosixPaths, "/d/README", ".zip", "/d/README.zip"},
      {kPosixPaths, "/d.x/a", ".zip", "/d.x/a.zip"},
      {kPosixPaths, "/d/.txt", ".zip", "/d/.zip"},
      {kPosixPaths, "/d/a.", ".zip", "/d/a.zip"},
      {kPosixPaths, "/d/report.txt", " (12).zip", "/d/report (12).zip"},
      {kPosixPaths, "/d:x/a", ".zip", "/d:x/a.zip"},  // a colon is a plain character here
      {kPosixPaths, "/opt/Coffrelis", ".ini", "/opt/Coffrelis.ini"},
      {kPosixPaths, "", ".zip", ".zip"},
  };
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(ReplaceExtension(c.path, c.extension, c.style), c.expected) << c.path;
  }
}

struct FolderCase {
  PathStyle style;
  const char* path;
  const char* folder;
  const char* name;
  const char* with_delimiter;
};

TEST(PathRules, FolderNameAndTrailingDelimiter) {
  const FolderCase cases[] = {
      {kWindowsPaths, R"(C:\Tools\Coffrelis.exe)", R"(C:\Tools\)", "Coffrelis.exe",
       R"(C:\Tools\Coffrelis.exe\)"},
      {kWindowsPaths, R"(C:a.txt)", "C:", "a.txt", R"(C:a.txt\)"},
      {kWindowsPaths, R"(C:\)", R"(C:\)", "", R"(C:\)"},
      {kWindowsPaths, "a.txt", "", "a.txt", R"(a.txt\)"},
      {kPosixPaths, "/opt/tools/Coffrelis", "/opt/tools/", "Coffrelis", "/opt/tools/Coffrelis/"},
      {kPosixPaths, "/a", "/", "a", "/a/"},
      {kPosixPaths, "/", "/", "", "/"},
      {kPosixPaths, "a", "", "a", "a/"},
      {kPosixPaths, "", "", "", "/"},
  };
  for (const FolderCase& c : cases) {
    EXPECT_EQ(FolderOf(c.path, c.style), c.folder) << c.path;
    EXPECT_EQ(NameOf(c.path, c.style), c.name) << c.path;
    EXPECT_EQ(WithTrailingDelimiter(c.path, c.style), c.with_delimiter) << c.path;
  }
}

TEST(PathRules, ExactWindowsPath) {
  const std::pair<const char*, const char*> cases[] = {
      // Paths Windows reads as they are.
      {R"(C:\d\a.txt)", R"(C:\d\a.txt)"},
      {R"(C:\d. x\a.txt)", R"(C:\d. x\a.txt)"},
      {R"(\\srv\share\a.txt)", R"(\\srv\share\a.txt)"},
      {"a.txt", "a.txt"},
      // A last blank or dot, which Windows would drop.
      {R"(C:\d\trail.txt )", R"(\\?\C:\d\trail.txt )"},
      {R"(z:\d\point.txt.)", R"(\\?\z:\d\point.txt.)"},
      {R"(C:\d\a.txt. .)", R"(\\?\C:\d\a.txt. .)"},
      {R"(\\srv\share\a.txt )", R"(\\?\UNC\srv\share\a.txt )"},
      {R"(\\?\C:\d\a.txt )", R"(\\?\C:\d\a.txt )"},
      // No verbatim form.
      {"a.txt ", ""},
      {R"(C:a.txt.)", ""},
      {R"(\d\a.txt )", ""},
      {R"(C:\d\..\a.txt )", ""},
      {R"(C:\d\.\a.txt.)", ""},
      {R"(C:\d\..)", ""},
      {R"(C:/d/a.txt )", ""},
      {R"(\\.\C:\a.txt )", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(ExactWindowsPath(path), expected) << path;
}

}  // namespace
}  // namespace coffrelis
