// Every deflate stream the engine writes uses complete Huffman codes, so that
// strict inflaters (the Windows shell's zip folder) open it: small inputs
// with few or no repeated strings are the ones where a compressor is tempted
// to write an empty or one-codeword distance code.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>

#include "ArchiveBuilder.h"
#include "DeflateCodeCheck.h"
#include "Deflater.h"
#include "TempFolder.h"
#include "ZipCodeCheck.h"

namespace coffrelis {
namespace {

using testing_support::CheckDeflateCodes;
using testing_support::CheckZipCodes;
using testing_support::TempFolder;
using testing_support::ZipEntryCodes;

struct Input {
  std::string what;
  std::string bytes;
};

// 0,0, 0,1, 0,2 ... 0,(pairs - 1).
std::string BytePairs(size_t pairs) {
  std::string bytes;
  // Up to 256 pairs, no three bytes in a row occur twice, and three is deflate's shortest match.
  // That leaves nothing to match, while zero makes up at least half of the bytes and so earns a
  // short code.
  for (size_t i = 0; i < pairs; ++i) bytes += {'\0', static_cast<char>(i)};
  return bytes;
}

std::string FewValues(size_t size, unsigned values, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // Evaluated from left to right: with 4 values the step is 256 / 4 = 64 and the bytes are 0, 64,
  // 128 or 192. values must lie between 1 and 256, since 0 divides by zero and more than 256 makes
  // the step 0.
  for (char& c : bytes) c = static_cast<char>(generator() % values * (256 / values));
  return bytes;
}

std::string Random(size_t size, unsigned seed) { return FewValues(size, 256, seed); }

// No byte twice: nothing to match, literals only.
std::string Distinct(size_t size, unsigned seed) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::shuffle(bytes.begin(), bytes.end(), std::mt19937(seed));
  // substr stops at the end, so a size above 256 still gives 256 bytes.
  return bytes.substr(0, size);
}

// Random bytes copied once at one distance: a single match.
std::string OneRepeat(size_t size, size_t distance, unsigned seed) {
  // distance must be from 1 to 256, because Distinct has no more bytes to give and the index in
  // the loop would wrap below zero. If size is below distance nothing is copied: size 60 at
  // distance 100 returns 100 bytes without a repeat.
  std::string bytes = Distinct(distance, seed);
  while (bytes.size() < size) bytes += bytes[bytes.size() - distance];
  return bytes;
}

// Gives 12 + 30 + 5 + 12 + 5 = 64 inputs of at most 500 bytes. The seeds are fixed, so each call
// returns the same list.
std::vector<Input> AdversarialInputs() {
  std::vector<Input> inputs;
  const auto add = [&](std::string what, std::string bytes) {
    // Braced initialisers run from left to right, so the label reads the size before the bytes are
    // moved away. It shows the real length, even where a generator returned more than it was asked
    // for.
    inputs.push_back({what + ", " + std::to_string(bytes.size()) + " bytes", std::move(bytes)});
  };
  for (const size_t pairs :
       std::initializer_list<size_t>{10, 16, 24, 32, 40, 48, 64, 96, 128, 160, 200, 250})
    add("byte pairs 0,i", BytePairs(pairs));
  for (const unsigned values : {2u, 4u, 16u}) {
    for (const size_t size :
         std::initializer_list<size_t>{20, 30, 45, 60, 96, 128, 200, 300, 400, 500})
      add(std::to_string(values) + " values", FewValues(size, values, static_cast<unsigned>(size)));
  }
  for (const size_t size : std::initializer_list<size_t>{20, 50, 100, 200, 256})
    add("literals only", Distinct(size, 1));
  for (const size_t distance : std::initializer_list<size_t>{3, 10, 40, 100})
    for (const size_t size : std::initializer_list<size_t>{60, 200, 480})
      add("one distance " + std::to_string(distance), OneRepeat(size, distance, 2));
  for (const size_t size : std::initializer_list<size_t>{20, 64, 100, 250, 500})
    add("random", Random(size, 3));
  return inputs;
}

std::string Deflate(const std::string& input, size_t chunk_size, unsigned threads) {
  std::string error;
  DeflateSettings settings;
  settings.chunk_size = chunk_size;
  settings.threads = threads;
  const auto deflater = MakeDeflater(settings, error);
  std::string output;
  // A null deflater stops the condition before Feed is called. EXPECT is used because gtest's
  // ASSERT cannot return from a function that gives back a string; after a failure the caller gets
  // whatever output there is.
  EXPECT_TRUE(deflater &&
              deflater->Feed({reinterpret_cast<const uint8_t*>(input.data()), input.size()}, true,
                             output, error))
      << error;
  return output;
}

TEST(CompleteCodes, TheCompressorWritesCompleteCodesForSmallAdversarialInputs) {
  const std::vector<Input> inputs = AdversarialInputs();
  // Faults are collected instead of stopping at the first, so one run names all the inputs that
  // fail.
  std::vector<std::string> faults;
  for (const Input& input : inputs) {
    std::string error;
    if (!CheckDeflateCodes(Deflate(input.bytes, kDefaultChunkSize, 1), error))
      faults.push_back(input.what + ": " + error);
  }
  std::string list;
  for (const std::string& fault : faults) list += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << inputs.size()
                              << " inputs have incomplete codes:" << list;
}

// The same inputs as files of one archive written by the engine, walked
// entry by entry as a reader finds them.
TEST(CompleteCodes, AnArchiveOfAdversarialFilesHasCompleteCodes) {
  TempFolder folder;
  ArchiveRequest request;
  request.archive_path = folder.Path("out.zip");
  int index = 0;
  // index gives each file its own name, from f0.bin to f63.bin, and ends as the number of files
  // that must be added and found again.
  for (const Input& input : AdversarialInputs())
    request.files.push_back(folder.Write("f" + std::to_string(index++) + ".bin", input.bytes));
  ASSERT_EQ(BuildArchive(request, [](int32_t, const std::string&) {}), index);
  std::vector<ZipEntryCodes> entries;
  std::string error;
  ASSERT_TRUE(CheckZipCodes(request.archive_path, entries, error)) << error;
  EXPECT_EQ(entries.size(), static_cast<size_t>(index));
}

// Many chunks joined into one stream: every chunk's blocks, whatever its
// size, carry complete codes.
TEST(CompleteCodes, ManyChunkStreamsHaveCompleteCodes) {
  struct Case {
    std::string what;
    std::string input;
    size_t chunk_size;
  };
  std::string mixed;
  for (const Input& input : AdversarialInputs()) mixed += input.bytes;
  // The inputs end to end are 12033 bytes, which makes 25 chunks of 500 bytes, the last of 33, or
  // 3 chunks of 4 KiB. The first case makes 334 chunks, and the byte pairs, 1012 bytes, make 11.
  const Case cases[] = {
      {"16 values in chunks of 300 bytes", FewValues(100000, 16, 4), 300},
      {"byte pairs in chunks of 96 bytes", BytePairs(128) + BytePairs(128) + BytePairs(250), 96},
      {"adversarial inputs end to end in chunks of 500 bytes", mixed, 500},
      {"adversarial inputs end to end in chunks of 4 KiB", mixed, 4096},
  };
  for (const Case& c : cases) {
    for (const unsigned threads : {1u, 3u}) {
      std::string error;
      testing_support::DeflateBlockCounts counts;
      EXPECT_TRUE(CheckDeflateCodes(Deflate(c.input, c.chunk_size, threads), error, &counts))
          << c.what << ", " << threads << " threads: " << error;
      // A stream that lost a chunk could still have complete codes, so the inflated length is
      // checked as well. The bytes themselves are not compared here.
      EXPECT_EQ(counts.inflated_bytes, c.input.size()) << c.what;
    }
  }
}

}  // namespace
}  // namespace coffrelis
