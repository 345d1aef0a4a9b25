// The engine's archive writing, on real files in a throw-away folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "ArchiveBuilder.h"
#include "IndependentZipReader.h"
#include "TempFolder.h"
#include "ZipCodeCheck.h"
#include "ZipDllApi.h"

namespace coffrelis {
namespace {

using testing_support::ReadZip;
using testing_support::TempFolder;

// Suffixes are given without a dot and in lower case; the image.PNG case below shows that upper
// case in a file's name still matches.
const std::vector<std::string> kStoredSuffixes = {"gif", "png", "zip", "gz", "jar"};

struct Report {
  int32_t code;
  std::string message;
};

struct BuildResult {
  int32_t added;
  std::vector<Report> reports;
};

// Runs the engine once and gathers all it says: the count it returns and, in the order they
// arrive, the reports it makes on the way. An empty report list together with the expected count
// is how the tests recognise a run without trouble.
BuildResult Build(const std::string& archive, const std::vector<std::string>& files,
                  size_t chunk_size = 0, unsigned threads = 0) {
  ArchiveRequest request;
  request.archive_path = archive;
  request.files = files;
  request.store_suffixes = kStoredSuffixes;
  request.chunk_size = chunk_size;
  request.threads = threads;
  // Set up before the call because the callback appends to it through a reference while
  // BuildArchive is still running.
  BuildResult run{0, {}};
  run.added = BuildArchive(request, [&](int32_t code, const std::string& message) {
    run.reports.push_back({code, message});
  });
  return run;
}

// The sequence of mt19937 is fixed by the C++ standard, so the same size and seed give the same
// bytes each time. Tests rely on this to build the expected content afresh, as with
// RandomBytes(1000, 2), instead of keeping a copy.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string Text(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line)
    text += "ligne " + std::to_string(line) + " du journal\n";
  text.resize(size);
  return text;
}

// The method of the first entry, read from its local header.
int MethodOf(const TempFolder& folder, const std::string& archive) {
  // The method is a little-endian 16-bit number at offset 8 of the local header: bytes 08 00 give
  // 8, deflate, and 00 00 give 0, stored. The casts keep a byte above 0x7F from turning negative,
  // and at() throws on an archive too short to hold the field.
  const std::string bytes = folder.Read(archive);
  return static_cast<unsigned char>(bytes.at(8)) | static_cast<unsigned char>(bytes.at(9)) << 8;
}

TEST(ArchiveBuilder, EachKindOfFileComesBackIntactWithTheRightMethod) {
  struct Case {
    std::string name;
    std::string content;
    int method;
  };
  const Case cases[] = {
      {"journal.txt", Text(3 << 20), 8},         // several read chunks, deflated
      {"petit.txt", "bonjour", 0},               // too small to shrink: stored
      {"vide.txt", "", 0},                       // empty
      {"bruit.bin", RandomBytes(300000, 1), 0},  // does not shrink: stored
      {"image.PNG", Text(100000), 0},            // stored suffix, letter case ignored
      {"archive.tar.gz", Text(1000), 0},         // stored suffix after the last dot
      {"programme.exe", Text(100000), 8},        // exe is not a stored suffix
      {"r\xC3\xA9sum\xC3\xA9 final.txt", Text(5000), 8},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so that the check of its names can demand exactly the source
    // and the archive; a leftover temporary file would fail it.
    TempFolder folder;
    const std::string source = folder.Write(c.name, c.content);
    const BuildResult run = Build(folder.Path("out.zip"), {source});
    EXPECT_EQ(run.added, 1) << c.name;
    // The streamed part is evaluated only when the check fails, which means there is at least one
    // report, so at(0) does not throw on the good path.
    EXPECT_TRUE(run.reports.empty()) << c.name << ": " << run.reports.at(0).message;
    EXPECT_EQ(folder.Names(), (std::set<std::string>{c.name, "out.zip"})) << c.name;
    EXPECT_EQ(MethodOf(folder, "out.zip"), c.method) << c.name;
    const auto read = ReadZip(folder.Path("out.zip"));
    ASSERT_TRUE(read.ok) << c.name << ": " << read.error;
    ASSERT_EQ(read.entries.size(), 1u) << c.name;
    EXPECT_EQ(read.entries[0].name, c.name);
    EXPECT_EQ(read.entries[0].data, c.content) << c.name;
    struct stat info;
    ASSERT_EQ(stat(source.c_str(), &info), 0);
    // A ZIP entry's DOS time moves in steps of two seconds, so a source saved at an odd second can
    // match only if the archive also carries a finer time.
    EXPECT_EQ(read.entries[0].modified_unix, info.st_mtim.tv_sec) << c.name;
  }
}

// What Info-ZIP's unzip extracts from the archive's one entry.
std::string UnzipToMemory(const std::string& archive) {
  // The single quotes let the path hold spaces, but it must not hold a single quote itself. pclose
  // runs when the pointer goes out of scope and waits for unzip; its exit status is not kept, so a
  // failed extraction shows only as data that differs from what the caller expects.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(("unzip -p '" + archive + "'").c_str(), "r"),
                                                &pclose);
  std::string data;
  char buffer[1 << 16];
  // The pipe is tested before each read: if popen failed, the result is an empty string. fread
  // returns 0 at the end of the output and ends the loop.
  for (size_t got; pipe && (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
    data.append(buffer, got);
  return data;
}

// Small chunks on several threads, so that one file is many joined chunks,
// among them incompressible ones and a last chunk of one byte.
TEST(ArchiveBuilder, AManyChunkFileIsReadBackByTwoIndependentReaders) {
  constexpr size_t kChunk = 64 << 10;
  // The lengths add up to 54 * kChunk + 2 bytes. The second random run starts on a chunk boundary,
  // after 23 chunks, and is one byte longer than a chunk, so the text after it starts one byte
  // past a boundary and shares its first chunk with a random byte.
  const std::string content = Text(20 * kChunk) + RandomBytes(2 * kChunk, 3) + Text(kChunk) +
                              RandomBytes(kChunk + 1, 4) + Text(30 * kChunk + 1);
  TempFolder folder;
  const std::string source = folder.Write("journal.txt", content);
  const BuildResult run = Build(folder.Path("journal.zip"), {source}, kChunk, 3);
  ASSERT_EQ(run.added, 1);
  EXPECT_EQ(MethodOf(folder, "journal.zip"), 8);
  const auto read = ReadZip(folder.Path("journal.zip"));
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.entries.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, some 3.5 MB each.
  EXPECT_TRUE(read.entries[0].data == content);
  EXPECT_TRUE(UnzipToMemory(folder.Path("journal.zip")) == content);
}

TEST(ArchiveBuilder, SeveralFilesGoIntoOneArchiveAndUnreadableOnesAreLeftOut) {
  TempFolder folder;
  const std::string a = folder.Write("a.txt", Text(200000));
  const std::string b = folder.Write("b.txt", RandomBytes(1000, 2));
  // The missing file stands between two good ones: b.txt must still be added after the failure,
  // and the entries must keep the order of the list.
  const BuildResult run = Build(folder.Path("out.zip"), {a, folder.Path("missing.txt"), b});
  EXPECT_EQ(run.added, 2);
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].code, ZIPDLL_ERR_OPEN_SOURCE);
  EXPECT_EQ(run.reports[0].message, "Ouverture impossible : " + folder.Path("missing.txt") +
                                        " (No such file or directory)");
  const auto read = ReadZip(folder.Path("out.zip"));
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].data, Text(200000));
  EXPECT_EQ(read.entries[1].data, RandomBytes(1000, 2));
}

// What is refused leaves nothing behind: no archive, no temporary file.
TEST(ArchiveBuilder, RefusedFilesLeaveNothingBehind) {
  struct Case {
    std::string what;
    std::function<std::string(const TempFolder&)> make_source;
    int32_t code;
    std::string message_start;
  };
  const Case cases[] = {
      {"hidden file", [](const TempFolder& f) { return f.Write(".cache.txt", "x"); },
       ZIPDLL_ERR_HIDDEN, "Fichier cach\xC3\xA9 non ajout\xC3\xA9 : "},
      {"folder",
       [](const TempFolder& f) {
         mkdir(f.Path("d.txt").c_str(), 0755);
         return f.Path("d.txt");
       },
       ZIPDLL_ERR_NOT_REGULAR, "Pas un fichier ordinaire, non ajout\xC3\xA9 : "},
      {"named pipe",
       [](const TempFolder& f) {
         // Opening a pipe that has no writer blocks a plain reader, so an engine that opened it
         // that way would hang here instead of reporting.
         mkfifo(f.Path("p.txt").c_str(), 0644);
         return f.Path("p.txt");
       },
       ZIPDLL_ERR_NOT_REGULAR, "Pas un fichier ordinaire, non ajout\xC3\xA9 : "},
      {"dangling link",
       [](const TempFolder& f) {
         EXPECT_EQ(symlink(f.Path("nowhere").c_str(), f.Path("l.txt").c_str()), 0);
         return f.Path("l.txt");
       },
       ZIPDLL_ERR_OPEN_SOURCE, "Ouverture impossible : "},
      // Says it is empty, then reads as text: as a file growing while read.
      {"file larger than its size",
       [](const TempFolder&) { return std::string("/proc/self/status"); },
       ZIPDLL_ERR_SOURCE_CHANGED,
       "Fichier modifi\xC3\xA9 pendant sa lecture, non ajout\xC3\xA9 : "},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string source = c.make_source(folder);
    // Taken once the source exists, so the refused source itself counts as already there and only
    // what the engine adds would make a difference.
    const std::set<std::string> before = folder.Names();
    const BuildResult run = Build(folder.Path("out.zip"), {source});
    EXPECT_EQ(run.added, 0) << c.what;
    ASSERT_EQ(run.reports.size(), 1u) << c.what;
    EXPECT_EQ(run.reports[0].code, c.code) << c.what;
    // rfind from position 0 can match only at the start, so this is a prefix test: the message
    // must begin with the text and the path, and may go on, for instance with the system's reason
    // in brackets.
    EXPECT_EQ(run.reports[0].message.rfind(c.message_start + source, 0), 0u)
        << c.what << ": " << run.reports[0].message;
    EXPECT_EQ(folder.Names(), before) << c.what;
  }
}

TEST(ArchiveBuilder, ALinkToAFileIsArchivedUnderTheLinkName) {
  TempFolder folder;
  folder.Write("target.data", Text(10000));
  ASSERT_EQ(symlink(folder.Path("target.data").c_str(), folder.Path("link.txt").c_str()), 0);
  const BuildResult run = Build(folder.Path("link.zip"), {folder.Path("link.txt")});
  EXPECT_EQ(run.added, 1);
  const auto read = ReadZip(folder.Path("link.zip"));
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entries[0].name, "link.txt");
  EXPECT_EQ(read.entries[0].data, Text(10000));
}

TEST(ArchiveBuilder, NeverReplacesWhatHoldsTheArchiveName) {
  struct Case {
    std::string what;
    std::function<void(const TempFolder&)> take_name;
  };
  // The dangling link is the subtle one: a check that follows links finds nothing there, although
  // the name is taken.
  const Case cases[] = {
      {"file", [](const TempFolder& f) { f.Write("a.zip", "someone else's"); }},
      {"folder", [](const TempFolder& f) { mkdir(f.Path("a.zip").c_str(), 0755); }},
      {"dangling link",
       [](const TempFolder& f) { EXPECT_EQ(symlink("nowhere", f.Path("a.zip").c_str()), 0); }},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string source = folder.Write("a.txt", Text(10000));
    c.take_name(folder);
    const std::set<std::string> before = folder.Names();
    const BuildResult run = Build(folder.Path("a.zip"), {source});
    EXPECT_EQ(run.added, 0) << c.what;
    ASSERT_EQ(run.reports.size(), 1u) << c.what;
    EXPECT_EQ(run.reports[0].code, ZIPDLL_ERR_ARCHIVE_EXISTS) << c.what;
    EXPECT_EQ(run.reports[0].message,
              "Archive d\xC3\xA9j\xC3\xA0 existante, rien n'est remplac\xC3\xA9 : " +
                  folder.Path("a.zip"));
    EXPECT_EQ(folder.Names(), before) << c.what;
    EXPECT_EQ(folder.Read("a.txt"), Text(10000));
  }
  // The loop compares only names, which would stay the same if the file were overwritten; this run
  // checks that its content survives.
  TempFolder folder;
  folder.Write("a.zip", "someone else's");
  Build(folder.Path("a.zip"), {folder.Write("a.txt", "x")});
  EXPECT_EQ(folder.Read("a.zip"), "someone else's");
}

TEST(ArchiveBuilder, ReportsAnArchiveThatCannotBeCreated) {
  TempFolder folder;
  const std::string source = folder.Write("a.txt", "x");
  const BuildResult run = Build(folder.Path("no-such-folder/a.zip"), {source});
  EXPECT_EQ(run.added, 0);
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].code, ZIPDLL_ERR_CREATE_ARCHIVE);
  // The literal is split after the accented letter because a hex escape takes in every hex digit
  // that follows: written in one piece, the "a" of "ation" would be read as part of \xA9.
  EXPECT_EQ(run.reports[0].message,
            "Cr\xC3\xA9"
            "ation impossible de l'archive : " +
                folder.Path("no-such-folder/a.zip") + " (No such file or directory)");
  EXPECT_EQ(folder.Names(), std::set<std::string>{"a.txt"});
}

TEST(ArchiveBuilder, AnEmptyListIsARequestError) {
  TempFolder folder;
  const BuildResult run = Build(folder.Path("a.zip"), {});
  EXPECT_EQ(run.added, 0);
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].code, ZIPDLL_ERR_REQUEST);
  EXPECT_TRUE(folder.Names().empty());
}

// A file of 4 GiB and one byte needs ZIP64 sizes. It is sparse, so it costs
// little disk, but the engine reads and compresses every byte of it.
TEST(ArchiveBuilder, FilesOfFourGibibytesAndMoreUseZip64) {
  TempFolder folder;
  const uint64_t size = (uint64_t{4} << 30) + 1;
  {
    const std::string path = folder.Write("big.log", "");
    // Makes a hole of exactly 2^32 zero bytes, for which off_t must have 64 bits. The append then
    // adds one real byte at the end, and the temporary stream is closed at the end of its
    // statement, before the engine reads the file.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size - 1)), 0);
    std::ofstream(path, std::ios::binary | std::ios::app).write("!", 1);
  }
  const BuildResult run = Build(folder.Path("big.zip"), {folder.Path("big.log")});
  ASSERT_EQ(run.added, 1);
  // With the limit of 16 the entry's data is only its first 16 bytes, while its size still counts
  // the whole 4294967297.
  const auto read = ReadZip(folder.Path("big.zip"), 16);
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entries[0].size, static_cast<int64_t>(size));
  EXPECT_EQ(read.entries[0].data, std::string(16, '\0'));
  const std::string bytes = folder.Read("big.zip");
  // Offsets 18 and 22 hold the 32-bit compressed and uncompressed sizes. Both must be all ones,
  // even though the compressed size of this file would fit, because a local header's ZIP64 field
  // carries the two together.
  EXPECT_EQ(bytes.substr(18, 8), std::string(8, '\xFF'));  // sizes in the ZIP64 field
  // Found through the ZIP64 records and walked block by block: complete codes.
  std::vector<testing_support::ZipEntryCodes> entries;
  std::string error;
  ASSERT_TRUE(testing_support::CheckZipCodes(folder.Path("big.zip"), entries, error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, size);
  EXPECT_EQ(entries[0].method, 8u);
  // Java's java.util.zip reads it through the central directory and through
  // the local header, sizes and CRC-32 checked; it says why on failure.
  const std::string java =
      "java '" COFFRELIS_ZIP_READER_JAVA "' '" + folder.Path("big.zip") + "' 1";
  // system gives 0 only when the shell ran and the command exited with 0, so a machine without
  // java fails here too.
  EXPECT_EQ(std::system(java.c_str()), 0) << java;
  // Perl's Archive::Zip takes the ZIP64 sizes only from an archive that
  // has the ZIP64 end records; it says the sizes it read.
  const std::string perl =
      "perl -MArchive::Zip=:ERROR_CODES -e '"
      "my $zip = Archive::Zip->new; $zip->read($ARGV[0]) == AZ_OK or exit 2; "
      "my @members = $zip->members; @members == 1 or exit 3; "
      "print STDERR \"read \", $members[0]->uncompressedSize, \" bytes\\n\"; "
      "exit($members[0]->uncompressedSize == $ARGV[1] ? 0 : 1)' '" +
      folder.Path("big.zip") + "' " + std::to_string(size);
  // The script's exit code tells the cause: 2 for an archive it cannot read, 3 for a member count
  // other than one, 1 for a wrong size. system returns it in the wait status, where on Linux exit
  // code 2 shows as 512.
  EXPECT_EQ(std::system(perl.c_str()), 0) << perl;
}

}  // namespace
}  // namespace coffrelis
