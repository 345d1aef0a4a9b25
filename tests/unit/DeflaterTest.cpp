// The chunked compressor: whatever the chunk boundaries, the thread count and
// the way the bytes are fed, the stream inflates back to exactly the input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "DeflateCodeCheck.h"
#include "Deflater.h"
#include "ZlibReference.h"

namespace coffrelis {
namespace {

constexpr size_t kChunk = 64 << 10;  // small chunks, so that small inputs have many

std::string Text(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string text;
  while (text.size() < size)
    text +=
        "entr\xC3\xA9"
        "e " +
        std::to_string(generator() % 1000) + ";";
  text.resize(size);
  return text;
}

std::string Noise(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string noise(size, '\0');
  for (char& c : noise) c = static_cast<char>(generator() & 0xFF);
  return noise;
}

// Feeds input in pieces of the given size (the last one with finish set).
// in_flight: chunks handed out and not yet written; 0, one per thread and one more.
std::string Compress(const std::string& input, unsigned threads, size_t piece, bool& ok,
                     unsigned in_flight = 0) {
  std::string error;
  DeflateSettings settings;
  settings.chunk_size = kChunk;
  settings.threads = threads;
  settings.chunks_in_flight = in_flight;
  auto deflater = MakeDeflater(settings, error);
  std::string output;
  ok = deflater != nullptr;
  for (size_t at = 0; ok; at += piece) {
    const size_t take = std::min(piece, input.size() - at);
    const bool last = at + take == input.size();
    ok = deflater->Feed({reinterpret_cast<const uint8_t*>(input.data()) + at, take}, last, output,
                        error);
    if (last) break;
  }
  EXPECT_TRUE(ok) << error;
  return output;
}

// Files too small to shrink are stored without a compressor: no stream of
// theirs, whatever the bytes, is shorter than they are.
TEST(Deflater, NoStreamOfTheSmallestSizesIsShorterThanItsInput) {
  for (size_t size = 0; size <= kSmallestDeflatedStream; ++size) {
    EXPECT_FALSE(DeflateCanShrink(size)) << size;
    const std::string inputs[] = {
        std::string(size, '\0'), std::string(size, 'a'), std::string(size, '\xFF'),
        Text(size, 1),           Noise(size, 2),         Noise(size, 3)};
    for (const std::string& input : inputs) {
      bool ok = false;
      const std::string stream = Compress(input, 1, 1, ok);
      ASSERT_TRUE(ok);
      std::string inflated;
      ASSERT_TRUE(testing_support::InflateRaw(stream, inflated));
      EXPECT_EQ(inflated, input);
      EXPECT_GE(stream.size(), input.size()) << size;
    }
  }
  EXPECT_TRUE(DeflateCanShrink(kSmallestDeflatedStream + 1));
}

TEST(Deflater, EveryChunkLayoutInflatesBackToTheInput) {
  struct Case {
    std::string what;
    std::string input;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"less than a chunk", Text(1000, 1)},
      {"exactly one chunk", Text(kChunk, 2)},
      {"exactly three chunks", Text(3 * kChunk, 3)},
      {"last chunk of one byte", Text(2 * kChunk + 1, 4)},
      {"incompressible chunk between compressible ones",
       Text(kChunk, 5) + Noise(kChunk, 6) + Text(kChunk + 17, 7)},
      {"noise only", Noise(2 * kChunk + 5, 8)},
      {"many chunks", Text(40 * kChunk + 12345, 9)},
  };
  for (const Case& c : cases) {
    for (const unsigned threads : {1u, 2u, 5u}) {
      for (const size_t piece : {size_t{1} << 20, size_t{7919}}) {
        // One chunk in flight per thread, as a tight memory budget plans it,
        // or one more.
        for (const unsigned in_flight : {threads, 0u}) {
          bool ok = false;
          const std::string stream = Compress(c.input, threads, piece, ok, in_flight);
          ASSERT_TRUE(ok) << c.what;
          std::string inflated;
          EXPECT_TRUE(testing_support::InflateRaw(stream, inflated)) << c.what;
          EXPECT_EQ(inflated, c.input) << c.what << ", " << threads << " threads, pieces of "
                                       << piece << ", " << in_flight << " in flight";
          std::string error;
          EXPECT_TRUE(testing_support::CheckDeflateCodes(stream, error)) << c.what << ": " << error;
        }
      }
    }
  }
}

TEST(Deflater, CompressesTextAndBarelyGrowsNoise) {
  bool ok = false;
  const std::string text = Text(10 * kChunk, 10);
  EXPECT_LT(Compress(text, 2, 1 << 20, ok).size(), text.size() / 3);
  // Chunks that do not shrink go in as stored blocks of at most 65535 bytes,
  // 5 bytes of header each: two per chunk of 64 KiB, then the final block.
  const std::string noise = Noise(10 * kChunk, 11);
  EXPECT_EQ(Compress(noise, 2, 1 << 20, ok).size(), noise.size() + 10 * 2 * 5 + 2);
}

// A single chunk compressed at once, as zlib would see it whole: the chunked
// stream loses almost nothing against one made of a single piece.
TEST(Deflater, ChunkingCostsLittleAgainstOneWholeStream) {
  const std::string text = Text(8 * kChunk, 12);
  std::string error;
  DeflateSettings whole_settings;
  whole_settings.chunk_size = text.size();
  std::string whole;
  ASSERT_TRUE(
      MakeDeflater(whole_settings, error)
          ->Feed({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, true, whole, error));
  bool ok = false;
  const std::string chunked = Compress(text, 2, 1 << 20, ok);
  EXPECT_LT(chunked.size(), whole.size() * 105 / 100);
}

TEST(Deflater, ChunksGiveEveryThreadTwoBetweenTheDefaultAndTheLargestSize) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    uint64_t size;
    unsigned threads;
    size_t expected;
  };
  const Case cases[] = {
      {0, 2, kDefaultChunkSize},
      {kMiB, 2, kDefaultChunkSize},
      {20 * kMiB, 2, 5 * kMiB},
      {20 * kMiB + 1, 2, 5 * kMiB + 1},  // rounded up: never a fifth small piece
      {64 * kMiB, 2, kLargestChunkSize},
      {uint64_t{4} << 30, 2, kLargestChunkSize},
      {64 * kMiB, 8, kDefaultChunkSize},
      {64 * kMiB, 0, kLargestChunkSize},  // no thread count: one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChunkSizeFor(c.size, c.threads), c.expected) << c.size << " on " << c.threads;
  }
}

}  // namespace
}  // namespace coffrelis
