/*
 * Runs tables of paths through the path rules and compares each result with the text written
 * beside it. The first two tests name a path style in every row, so one run covers both Windows
 * and POSIX rules. The last two deal with Windows alone: when a path must take the verbatim form,
 * which starts with \\?\, and what comes back when it has none. Rows share no state, and a failed
 * one prints its path while the loop goes on.
 */
#include <gtest/gtest.h>

#include <utility>

#include "rules/PathRules.h"

namespace coffrelis {
namespace {

struct ReplaceCase {
  PathStyle style;
  const char* path;
  // Put in as given, dot included; " (12).zip" shows that it need not begin with a dot.
  const char* extension;
  const char* expected;
};

// Only a dot in the last name counts: C:\d.x\a keeps its folder's dot and gains .zip at the end.
// The last dot is the one cut at, so a.b.txt becomes a.b.zip, and a name that is all extension,
// such as .txt, becomes .zip.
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
  // Keeps its closing delimiter, so in every row folder + name gives path again.
  const char* folder;
  const char* name;
  // The path itself if it already ends in a delimiter; an empty POSIX path becomes "/", the root.
  const char* with_delimiter;
};

// In Windows style a drive's colon ends the folder too: C:a.txt splits into C: and a.txt, with no
// backslash added.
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

// Three outcomes: the path unchanged, the path made verbatim, or an empty string when a last blank
// or dot needs the verbatim form and the path has none. Windows does not resolve "..", "." or
// forward slashes after \\?\, and a relative path cannot follow it, so such paths get the empty
// string.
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

TEST(PathRules, LongWindowsPaths) {
  // A folder of 245 units: with "\a.txt", 251, beyond the normal form's reach.
  const std::string deep = "C:\\" + std::string(120, 'd') + "\\" + std::string(121, 'e');
  // 3 + 120 + 1 + 121. The rows below rest on this length, so the test stops here if it is off.
  ASSERT_EQ(deep.size(), 245u);
  const std::string share = "\\\\srv\\s\\" + std::string(240, 'f');
  // Counting bytes would put this path past the 251 that already takes the prefix, and the row
  // would fail.
  const std::string cyrillic_folder = "C:\\" + [] {
    std::string part;
    for (int i = 0; i < 123; ++i) part += "\xD0\x94";  // Д, one unit in two bytes
    return part;
  }();
  // Strings, not the pointers of the test above: these paths are joined at run time, and a pointer
  // into a joined temporary would dangle.
  const std::pair<std::string, std::string> cases[] = {
      {deep + "\\a.txt", "\\\\?\\" + deep + "\\a.txt"},
      {deep + "\\*.txt", "\\\\?\\" + deep + "\\*.txt"},
      {share + "\\a.txt", "\\\\?\\UNC\\srv\\s\\" + std::string(240, 'f') + "\\a.txt"},
      // Counted in UTF-16 units, not bytes: 132 units, 255 bytes.
      {cyrillic_folder + "\\a.txt", cyrillic_folder + "\\a.txt"},
      // Already verbatim, or with no verbatim form: as it is.
      {"\\\\?\\" + deep + "\\a.txt", "\\\\?\\" + deep + "\\a.txt"},
      {std::string(250, 'r') + ".txt", std::string(250, 'r') + ".txt"},
      {deep + "\\..\\a.txt", deep + "\\..\\a.txt"},
      {"C:/" + std::string(250, 'g') + "/a.txt", "C:/" + std::string(250, 'g') + "/a.txt"},
      // Short: the normal form, as Windows reads it.
      {"C:\\d\\a.txt", "C:\\d\\a.txt"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(LongWindowsPath(path), expected) << path;
    // No path in this table ends in a blank or dot, so both functions must agree, even on long
    // paths without a verbatim form.
    EXPECT_EQ(ExactWindowsPath(path), expected) << path;
  }
  // A long path ending in a blank: verbatim either way; without a verbatim
  // form, given to no one.
  EXPECT_EQ(ExactWindowsPath(deep + "\\trail.txt "), "\\\\?\\" + deep + "\\trail.txt ");
  EXPECT_EQ(LongWindowsPath(deep + "\\trail.txt "), "\\\\?\\" + deep + "\\trail.txt ");
  EXPECT_EQ(ExactWindowsPath(std::string(250, 'r') + ".txt "), "");
  // Where ExactWindowsPath gives an empty string, LongWindowsPath hands the path back as it came.
  EXPECT_EQ(LongWindowsPath(std::string(250, 'r') + ".txt "), std::string(250, 'r') + ".txt ");
  // The length at which the verbatim form starts.
  const std::string at_limit = "C:\\" + std::string(kWindowsNormalPathLimit - 3, 'h');
  // The limit itself is already too long: "C:\" is 3 units, so at_limit has exactly
  // kWindowsNormalPathLimit, and one unit less stays as it is.
  EXPECT_EQ(LongWindowsPath(at_limit), "\\\\?\\" + at_limit);
  const std::string below_limit = at_limit.substr(0, at_limit.size() - 1);
  EXPECT_EQ(LongWindowsPath(below_limit), below_limit);
}

}  // namespace
}  // namespace coffrelis
