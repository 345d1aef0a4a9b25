// Reading an entry back: an entry whose bytes on disk do not give exactly
// the file's bytes must never pass.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <numeric>
#include <random>

#include "DeflateJoin.h"
#include "Deflater.h"
#include "EntryReadBack.h"
#include "TempFolder.h"
#include "ZlibReference.h"

namespace coffrelis {
namespace {

uint32_t Crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Deflates piece, makes it joinable and appends it to data, its size to pieces.
bool AppendJoinable(const std::string& piece, std::string& data, std::vector<uint64_t>& pieces,
                    std::string& error) {
  std::string compressed = testing_support::DeflateRaw(piece, 9);
  if (!MakeJoinable(compressed, {reinterpret_cast<const uint8_t*>(piece.data()), piece.size()},
                    error))
    return false;
  data += compressed;
  pieces.push_back(compressed.size());
  return true;
}

// Reads back data, the pieces of original deflated, from a pending archive
// that holds them alone.
ReadBack ReadPiecesBack(const std::string& data, const std::string& original,
                        std::span<const uint64_t> pieces, uint64_t largest, std::string& reason,
                        const ReadBackProgress& progress = {}) {
  testing_support::TempFolder folder;
  PendingArchive archive;
  if (!archive.Create(folder.Path("a.zip"), reason) ||
      !archive.Append(data.data(), data.size(), reason))
    return ReadBack::kUnreadable;
  zip::Entry entry;
  entry.method = zip::kMethodDeflated;
  entry.uncompressed_size = original.size();
  entry.crc32 = Crc(original);
  entry.compressed_size = data.size();
  return ReadEntryBack(archive, 0, entry, pieces, largest, reason, progress);
}

TEST(EntryReadBack, PassesOnlyDataThatGivesTheFileBack) {
  std::string original;
  for (int i = 0; original.size() < 3'000'000; ++i) original += "ligne " + std::to_string(i) + "\n";
  const std::string deflated = testing_support::DeflateRaw(original, 9);
  std::string flipped = deflated;
  flipped[deflated.size() / 2] ^= 0x10;

  struct Case {
    std::string what;
    uint16_t method;
    std::string data;  // what lies in the archive
    uint64_t size;     // what the entry says of the file
    uint32_t crc;
    uint64_t compressed;  // how much of data the entry claims
    ReadBack expected;
  };
  const uint64_t n = original.size();
  const Case cases[] = {
      {"deflated", zip::kMethodDeflated, deflated, n, Crc(original), deflated.size(),
       ReadBack::kMatches},
      {"stored", zip::kMethodStored, original, n, Crc(original), n, ReadBack::kMatches},
      {"empty stored", zip::kMethodStored, "", 0, 0, 0, ReadBack::kMatches},
      {"other CRC", zip::kMethodDeflated, deflated, n, Crc(original) ^ 1, deflated.size(),
       ReadBack::kDiffers},
      {"one byte short", zip::kMethodDeflated, deflated, n + 1, Crc(original), deflated.size(),
       ReadBack::kDiffers},
      {"a bit flipped", zip::kMethodDeflated, flipped, n, Crc(original), flipped.size(),
       ReadBack::kDiffers},
      {"stream cut short", zip::kMethodDeflated, deflated, n, Crc(original), deflated.size() - 1,
       ReadBack::kDiffers},
      {"bytes after the stream", zip::kMethodDeflated, deflated + "xx", n, Crc(original),
       deflated.size() + 2, ReadBack::kDiffers},
      {"claims more than is written", zip::kMethodStored, original, n, Crc(original), n + 10,
       ReadBack::kDiffers},
      {"stored, other CRC", zip::kMethodStored, original, n, Crc(original) + 1, n,
       ReadBack::kDiffers},
  };
  for (const Case& c : cases) {
    testing_support::TempFolder folder;
    PendingArchive archive;
    std::string reason;
    ASSERT_TRUE(archive.Create(folder.Path("a.zip"), reason)) << reason;
    const std::string header = "header";  // data starts after other bytes, as in an archive
    ASSERT_TRUE(archive.Append(header.data(), header.size(), reason));
    ASSERT_TRUE(archive.Append(c.data.data(), c.data.size(), reason));
    zip::Entry entry;
    entry.method = c.method;
    entry.uncompressed_size = c.size;
    entry.crc32 = c.crc;
    entry.compressed_size = c.compressed;
    reason.clear();
    // The whole stream as one piece.
    const uint64_t pieces[] = {c.compressed};
    EXPECT_EQ(ReadEntryBack(archive, header.size(), entry, pieces, c.size, reason), c.expected)
        << c.what;
    EXPECT_EQ(reason.empty(), c.expected == ReadBack::kMatches) << c.what << ": " << reason;
  }
}

// An entry written in joined pieces is read back one piece at a time: only
// the pieces as written, tiling the whole data, give it back.
TEST(EntryReadBack, ReadsJoinedPiecesOneAtATime) {
  std::string original;
  std::vector<uint64_t> pieces;
  std::string data;
  for (int p = 0; p < 4; ++p) {
    std::string piece;
    for (int i = 0; piece.size() < 50'000; ++i) piece += std::to_string(p * i) + " ";
    original += piece;
    std::string error;
    ASSERT_TRUE(AppendJoinable(piece, data, pieces, error)) << error;
  }
  data += kFinalEmptyBlock;
  pieces.push_back(kFinalEmptyBlock.size());
  const uint64_t largest = 50'100;

  struct Case {
    std::string what;
    std::vector<uint64_t> pieces;
    ReadBack expected;
  };
  std::vector<uint64_t> moved = pieces;
  moved[0] -= 1;
  moved[1] += 1;
  std::vector<uint64_t> merged = pieces;
  merged[1] += merged[0];
  merged.erase(merged.begin());
  std::vector<uint64_t> short_of_the_end(pieces.begin(), pieces.end() - 1);
  const Case cases[] = {
      {"as written", pieces, ReadBack::kMatches},
      {"a boundary moved", moved, ReadBack::kDiffers},
      {"two pieces taken as one, giving more than a piece", merged, ReadBack::kDiffers},
      {"without the final block", short_of_the_end, ReadBack::kDiffers},
      {"no pieces", {}, ReadBack::kDiffers},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(ReadPiecesBack(data, original, c.pieces, largest, reason), c.expected) << c.what;
  }
}

// What a progress line is told while an entry is read back: each piece as
// it is proved, growing, up to the whole file only at the end.
TEST(EntryReadBack, TellsTheBytesProvedAfterEachPiece) {
  std::string original;
  std::vector<uint64_t> pieces;
  std::string data;
  std::vector<uint64_t> expected;
  for (int p = 0; p < 3; ++p) {
    std::string piece;
    for (int i = 0; piece.size() < 40'000u + 1000u * static_cast<unsigned>(p); ++i)
      piece += std::to_string(p + i) + ",";
    original += piece;
    expected.push_back(original.size());
    std::string error;
    ASSERT_TRUE(AppendJoinable(piece, data, pieces, error)) << error;
  }
  data += kFinalEmptyBlock;
  pieces.push_back(kFinalEmptyBlock.size());
  expected.push_back(original.size());

  std::vector<uint64_t> told;
  std::string reason;
  EXPECT_EQ(ReadPiecesBack(data, original, pieces, 50'000, reason,
                           [&](uint64_t proved) { told.push_back(proved); }),
            ReadBack::kMatches)
      << reason;
  EXPECT_EQ(told, expected);

  // A stored entry is told after each read of its data, the last one whole.
  testing_support::TempFolder folder;
  PendingArchive stored;
  ASSERT_TRUE(stored.Create(folder.Path("b.zip"), reason)) << reason;
  const std::string bytes(3 << 20, 'x');
  ASSERT_TRUE(stored.Append(bytes.data(), bytes.size(), reason));
  zip::Entry plain;
  plain.method = zip::kMethodStored;
  plain.uncompressed_size = plain.compressed_size = bytes.size();
  plain.crc32 = Crc(bytes);
  told.clear();
  EXPECT_EQ(ReadEntryBack(stored, 0, plain, {}, 0, reason,
                          [&](uint64_t proved) { told.push_back(proved); }),
            ReadBack::kMatches)
      << reason;
  EXPECT_EQ(told, (std::vector<uint64_t>{1 << 20, 2 << 20, 3 << 20}));
}

std::string Noise(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string noise(size, '\0');
  for (char& c : noise) c = static_cast<char>(generator() & 0xFF);
  return noise;
}

// Writes data as an entry of original's size and CRC, then reads it back in
// pieces.
ReadBack WriteAndReadBack(const std::string& data, const std::string& original,
                          const std::vector<uint64_t>& pieces, uint64_t largest,
                          std::string& reason) {
  testing_support::TempFolder folder;
  PendingArchive archive;
  if (!archive.Create(folder.Path("a.zip"), reason)) return ReadBack::kUnreadable;
  if (!archive.Append(data.data(), data.size(), reason)) return ReadBack::kUnreadable;
  zip::Entry entry;
  entry.method = zip::kMethodDeflated;
  entry.uncompressed_size = original.size();
  entry.crc32 = Crc(original);
  entry.compressed_size = data.size();
  reason.clear();
  return ReadEntryBack(archive, 0, entry, pieces, largest, reason);
}

// The compressor's stream with its pieces as it handed them out: chunks
// smaller than the window, each matching into several before it, and a
// stored one among them.
TEST(EntryReadBack, ReadsEachPieceAfterTheHistoryThePiecesBeforeGave) {
  const std::string block = Noise(20'000, 5);
  std::string original;
  while (original.size() < 100'000) original += block;
  original += Noise(9000, 6) + block + block;
  constexpr size_t kChunk = 7000;
  DeflateSettings settings;
  settings.chunk_size = kChunk;
  settings.threads = 3;
  std::string error;
  const std::unique_ptr<Compressor> deflater = MakeDeflater(settings, error);
  std::string data;
  std::vector<uint64_t> pieces;
  ASSERT_TRUE(deflater->Feed(
      {reinterpret_cast<const uint8_t*>(original.data()), original.size()}, true,
      [&](std::string_view piece, std::string&) {
        data += piece;
        pieces.push_back(piece.size());
        return true;
      },
      error))
      << error;
  ASSERT_LT(data.size(), 3 * block.size());  // the chunks did match across the cuts

  std::string reason;
  EXPECT_EQ(WriteAndReadBack(data, original, pieces, kChunk, reason), ReadBack::kMatches) << reason;
  // A bit flipped in each piece in turn (the final block's aside).
  uint64_t start = 0;
  for (size_t i = 0; i + 1 < pieces.size(); start += pieces[i], ++i) {
    if (pieces[i] == 0) continue;
    std::string corrupted = data;
    corrupted[start + pieces[i] / 2] ^= 0x04;
    EXPECT_EQ(WriteAndReadBack(corrupted, original, pieces, kChunk, reason), ReadBack::kDiffers)
        << "piece " << i;
    EXPECT_FALSE(reason.empty());
  }
}

// A piece compressed after more history than the pieces before it gave:
// whatever it reaches beyond them is missing, and the read-back never makes
// it up.
TEST(EntryReadBack, APieceNeedingMoreHistoryThanGivenDiffers) {
  const std::string unseen = Noise(31'000, 7);  // never written to the entry
  const std::string first = unseen.substr(20'000, 1000);
  const std::string second = unseen.substr(5000, 4000) + first;
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(12), &libdeflate_free_compressor);
  const auto compress_after = [&](const std::string& history, const std::string& input) {
    const std::string both = history + input;
    std::string out(libdeflate_deflate_compress_bound(compressor.get(), input.size()), '\0');
    out.resize(libdeflate_deflate_compress_with_dictionary(
        compressor.get(), both.data(), history.size(), input.size(), out.data(), out.size()));
    std::string error;
    EXPECT_TRUE(MakeJoinable(out, {reinterpret_cast<const uint8_t*>(input.data()), input.size()},
                             error, {},
                             {reinterpret_cast<const uint8_t*>(history.data()), history.size()}))
        << error;
    return out;
  };
  struct Case {
    std::string what;
    std::string history_of_first;  // what the first piece was compressed after
    std::string history_of_second;
    ReadBack expected;
  };
  const Case cases[] = {
      {"each after what the stream gave", "", first, ReadBack::kMatches},
      {"the second after bytes never written", "", unseen + first, ReadBack::kDiffers},
      {"the first after bytes never written", unseen, unseen + first, ReadBack::kDiffers},
  };
  for (const Case& c : cases) {
    const std::string a = compress_after(c.history_of_first, first);
    const std::string b = compress_after(c.history_of_second, second);
    const std::string data = a + b + std::string(kFinalEmptyBlock);
    const std::vector<uint64_t> pieces = {a.size(), b.size(), kFinalEmptyBlock.size()};
    std::string reason;
    EXPECT_EQ(WriteAndReadBack(data, first + second, pieces, 5000, reason), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace coffrelis
