/*
 * Tables of literal owners, modes and paths check when a file or folder counts as under root's
 * sole control, how a refusal is worded, and how an absolute path splits into its parts. No files
 * are created, so the cases need no root rights.
 */
#include <gtest/gtest.h>

#include "rules/RootTrust.h"

namespace coffrelis {
namespace {

struct TrustCase {
  uint32_t owner;
  // The whole st_mode in octal, type bits included: 0100000 for a regular file, 040000 for a
  // folder.
  uint32_t mode;
  TrustedKind kind;
  const char* why;  // empty: trusted
};

TEST(RootTrust, OwnersAndModes) {
  // Write bits for group or others (022) bring distrust: 0100664 & 022 is 020. A folder's sticky
  // bit (01000) excuses them, since others cannot then delete or rename root's entries, but it
  // never excuses a foreign owner.
  const TrustCase cases[] = {
      {0, 0100644, TrustedKind::kFile, ""},
      {0, 0100755, TrustedKind::kFile, ""},
      {0, 0100400, TrustedKind::kFile, ""},
      {65534, 0100644, TrustedKind::kFile, " : n'appartient pas \xC3\xA0 root"},
      {1000, 0100600, TrustedKind::kFile, " : n'appartient pas \xC3\xA0 root"},
      {0, 0100664, TrustedKind::kFile, " : modifiable par d'autres que root"},
      {0, 0100646, TrustedKind::kFile, " : modifiable par d'autres que root"},
      // A file's sticky bit guards nothing.
      {0, 0101666, TrustedKind::kFile, " : modifiable par d'autres que root"},
      {0, 040755, TrustedKind::kFolder, ""},
      {0, 040700, TrustedKind::kFolder, ""},
      {0, 041777, TrustedKind::kFolder, ""},
      {0, 041770, TrustedKind::kFolder, ""},
      {0, 040775, TrustedKind::kFolder, " : dossier modifiable par d'autres que root"},
      {0, 040757, TrustedKind::kFolder, " : dossier modifiable par d'autres que root"},
      {0, 040777, TrustedKind::kFolder, " : dossier modifiable par d'autres que root"},
      {65534, 040755, TrustedKind::kFolder, " : dossier qui n'appartient pas \xC3\xA0 root"},
      {65534, 041777, TrustedKind::kFolder, " : dossier qui n'appartient pas \xC3\xA0 root"},
  };
  for (const TrustCase& c : cases) {
    // The owner prints before std::oct and so stays decimal.
    EXPECT_EQ(DistrustReason(c.owner, c.mode, c.kind), c.why)
        << c.owner << " " << std::oct << c.mode;
  }
}

TEST(RootTrust, RefusalNamesTheSubjectAndTheReason) {
  EXPECT_EQ(RootRefusal("/srv/app", " : dossier modifiable par d'autres que root"),
            "/srv/app : dossier modifiable par d'autres que root, refus\xC3\xA9 pour un "
            "programme lanc\xC3\xA9 par root");
}

struct ComponentsCase {
  const char* path;
  // An empty list is the valid path "/", while nullopt is a refused path.
  std::optional<std::vector<std::string>> components;
};

TEST(RootTrust, PathComponents) {
  using Parts = std::vector<std::string>;
  // Only whole "." and ".." parts are refused, so "..b" passes. Linux appends " (deleted)" to the
  // /proc link of a removed file.
  const ComponentsCase cases[] = {
      {"/", Parts{}},
      {"/a", Parts{"a"}},
      {"/srv/app/libzipdll.so", Parts{"srv", "app", "libzipdll.so"}},
      {"/a b/ c /d.e", Parts{"a b", " c ", "d.e"}},
      {"/a/..b/.c", Parts{"a", "..b", ".c"}},
      {"/srv/app/job.ini (deleted)", std::nullopt},
      {"", std::nullopt},
      {"srv/app", std::nullopt},
      {"/srv//app", std::nullopt},
      {"/srv/app/", std::nullopt},
      {"/srv/./app", std::nullopt},
      {"/srv/../app", std::nullopt},
      {"//srv", std::nullopt},
  };
  for (const ComponentsCase& c : cases) {
    EXPECT_EQ(PathComponents(c.path), c.components) << c.path;
  }
}

}  // namespace
}  // namespace coffrelis
