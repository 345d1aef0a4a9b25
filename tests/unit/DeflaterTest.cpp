// The chunked compressor: whatever the chunk boundaries, the thread count and
// the way the bytes are fed, the stream inflates back to exactly the input,
// and each chunk matches into the one before it as one stream would.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include "DeflateCodeCheck.h"
#include "DeflateJoin.h"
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
                     unsigned in_flight = 0, size_t chunk = kChunk) {
  std::string error;
  DeflateSettings settings;
  settings.chunk_size = chunk;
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

// A stream of one chunk is libdeflate's own, written as it is: no walk, no
// empty blocks to join it to anything. One that does not shrink is stored
// blocks and the empty final block.
TEST(Deflater, AStreamOfOneChunkIsWrittenAsLibdeflateGaveIt) {
  const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> level12(
      libdeflate_alloc_compressor(12), &libdeflate_free_compressor);
  ASSERT_TRUE(level12);
  for (const std::string& text : {Text(1000, 31), Text(kChunk, 32), std::string(kChunk, 'a')}) {
    std::string own(text.size(), '\0');
    own.resize(libdeflate_deflate_compress(level12.get(), text.data(), text.size(), own.data(),
                                           own.size()));
    ASSERT_FALSE(own.empty());
    for (const unsigned threads : {1u, 4u}) {
      for (const size_t piece : {size_t{1} << 20, size_t{333}}) {
        bool ok = false;
        EXPECT_EQ(Compress(text, threads, piece, ok), own) << text.size() << ", " << threads;
      }
    }
  }
  const std::string noise = Noise(kChunk, 33);
  bool ok = false;
  EXPECT_EQ(Compress(noise, 1, 1 << 20, ok),
            StoredBlocks({reinterpret_cast<const uint8_t*>(noise.data()), noise.size()}) +
                std::string(kFinalEmptyBlock));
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

// block over and over, up to size bytes.
std::string Repeated(const std::string& block, size_t size) {
  std::string bytes;
  while (bytes.size() < size) bytes += block;
  bytes.resize(size);
  return bytes;
}

// A random block of 20 KiB repeated: a chunk compressed alone must spell the
// block out in literals (20 KiB at least), a chunk with the previous
// chunk's tail as its dictionary matches all of it. Chunks smaller than the
// window take their history from more than one chunk before them.
TEST(Deflater, MatchesReachAcrossChunkBoundaries) {
  const std::string block = Noise(20 << 10, 21);
  for (const size_t chunk : {kChunk, size_t{5000}, size_t{40000}}) {
    const std::string input = Repeated(block, 24 * kChunk);
    for (const unsigned threads : {1u, 4u}) {
      bool ok = false;
      const std::string stream = Compress(input, threads, 1 << 20, ok, 0, chunk);
      ASSERT_TRUE(ok);
      std::string inflated;
      ASSERT_TRUE(testing_support::InflateRaw(stream, inflated)) << chunk;
      EXPECT_EQ(inflated, input) << chunk;
      // The block once in literals, then matches of at most 258 bytes (about
      // 3 bytes each): not the 20 KiB a chunk alone would spell out again.
      EXPECT_LT(stream.size(), 2 * block.size() + input.size() / 50)
          << "chunks of " << chunk << " on " << threads << " threads";
    }
  }
}

// Blocks repeated at distances about deflate's window, across the cuts: zlib
// refuses any distance beyond 32 KiB, or reaching before the stream's start,
// so a stream it inflates back to the input has none.
TEST(Deflater, NoMatchReachesBeyondTheWindow) {
  for (const size_t period : {size_t{32767}, size_t{32768}, size_t{32769}, size_t{40000}}) {
    const std::string input = Repeated(Noise(period, static_cast<unsigned>(period)), 6 * kChunk);
    for (const size_t chunk : {kChunk, size_t{20000}}) {
      bool ok = false;
      const std::string stream = Compress(input, 3, 1 << 20, ok, 0, chunk);
      ASSERT_TRUE(ok);
      std::string inflated;
      ASSERT_TRUE(testing_support::InflateRaw(stream, inflated)) << period << ", " << chunk;
      EXPECT_EQ(inflated, input) << period << ", " << chunk;
      std::string error;
      EXPECT_TRUE(testing_support::CheckDeflateCodes(stream, error)) << error;
      // Within the window the repeats are matched, beyond it they cannot be.
      if (period <= 32767) {
        EXPECT_LT(stream.size(), input.size() / 4) << period;
      }
      if (period > kDeflateWindow) {
        EXPECT_GT(stream.size(), input.size()) << period;
      }
    }
  }
}

// Where the chunks are cut does not depend on the threads, nor what each is
// compressed with: every thread count writes the same bytes.
TEST(Deflater, EveryThreadCountWritesTheSameBytes) {
  const std::string inputs[] = {
      Text(9 * kChunk + 333, 31),
      Text(2 * kChunk, 32) + Noise(kChunk + 5, 33) + Repeated(Noise(3000, 34), 3 * kChunk),
  };
  for (const std::string& input : inputs) {
    bool ok = false;
    const std::string one = Compress(input, 1, 1 << 20, ok);
    ASSERT_TRUE(ok);
    for (const unsigned threads : {2u, 3u, 8u}) {
      for (const size_t piece : {size_t{1} << 20, size_t{7919}}) {
        EXPECT_EQ(Compress(input, threads, piece, ok), one) << threads << " threads";
      }
    }
  }
}

// A chunk that does not shrink is stored, and stored blocks need no history;
// the chunk after it still matches into the stored bytes.
TEST(Deflater, AChunkAfterAStoredOneMatchesIntoIt) {
  const std::string text = Text(kChunk, 41);
  const std::string noise = Noise(kChunk, 42);
  const std::string echo = Repeated(noise.substr(noise.size() - (20 << 10)), kChunk);
  const std::string input = text + noise + echo;
  bool ok = false;
  const std::string text_alone = Compress(text, 1, 1 << 20, ok);
  ASSERT_TRUE(ok);
  for (const unsigned threads : {1u, 3u}) {
    const std::string stream = Compress(input, threads, 1 << 20, ok);
    ASSERT_TRUE(ok);
    std::string inflated;
    ASSERT_TRUE(testing_support::InflateRaw(stream, inflated));
    EXPECT_EQ(inflated, input);
    // The text as alone, the noise stored (two blocks of 5 bytes' header),
    // the echo in matches only: far below the 20 KiB it would spell out.
    const size_t stored = noise.size() + 2 * 5;
    EXPECT_GT(stream.size(), stored) << threads;
    EXPECT_LT(stream.size(), text_alone.size() + stored + 1024) << threads;
  }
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

// Holds every worker before its chunk until the caller has told an unchanged
// count wakes times while it waits: a caller that only told the count when
// it grew would leave the worker held until the deadline.
class HeldWorkers {
 public:
  explicit HeldWorkers(int wakes) : wakes_(wakes) {}

  CompressorProgress Progress() {
    CompressorProgress progress;
    progress.wake = std::chrono::milliseconds(1);
    progress.report = [this](uint64_t compressed) {
      std::lock_guard lock(mutex_);
      if (!told_.empty() && told_.back() == compressed) ++unchanged_;
      if (told_.empty() && compressed == 0) ++unchanged_;
      told_.push_back(compressed);
      enough_.notify_all();
    };
    progress.before_chunk = [this] {
      std::unique_lock lock(mutex_);
      ++held_;
      // Once waited for in vain, not again: the test has failed already.
      if (!timed_out_ &&
          !enough_.wait_for(lock, std::chrono::minutes(1), [&] { return unchanged_ >= wakes_; }))
        timed_out_ = true;
    };
    return progress;
  }

  int held() const { return held_; }
  bool timed_out() const { return timed_out_; }
  const std::vector<uint64_t>& told() const { return told_; }

 private:
  const int wakes_;
  std::mutex mutex_;
  std::condition_variable enough_;
  std::vector<uint64_t> told_;
  int unchanged_ = 0;
  int held_ = 0;
  bool timed_out_ = false;
};

std::string CompressWatched(const std::string& input, const DeflateSettings& settings,
                            CompressorProgress progress) {
  std::string error;
  auto deflater = MakeDeflater(settings, error, std::move(progress));
  std::string output;
  EXPECT_TRUE(deflater->Feed({reinterpret_cast<const uint8_t*>(input.data()), input.size()}, true,
                             output, error))
      << error;
  return output;
}

// While the caller waits for a chunk in flight, it keeps telling how far the
// stream has come, so that a progress line is redrawn; and what it tells
// grows to the whole stream, never going back.
TEST(Deflater, TellsItsProgressWhileWaitingForItsWorkers) {
  const std::string input = Text(5 * kChunk + 123, 41);
  DeflateSettings settings;
  settings.chunk_size = kChunk;
  settings.threads = 1;
  HeldWorkers workers(3);
  const std::string stream = CompressWatched(input, settings, workers.Progress());
  EXPECT_FALSE(workers.timed_out()) << "the caller told nothing while it waited";
  EXPECT_GE(workers.held(), 6);
  ASSERT_FALSE(workers.told().empty());
  EXPECT_TRUE(std::is_sorted(workers.told().begin(), workers.told().end()));
  EXPECT_EQ(workers.told().back(), input.size());
  std::string inflated;
  ASSERT_TRUE(testing_support::InflateRaw(stream, inflated));
  EXPECT_EQ(inflated, input);
  bool ok = false;
  EXPECT_EQ(stream, Compress(input, 1, input.size(), ok));  // the same bytes as unwatched
}

// A stream of one chunk large enough to be watched goes to a worker, the
// caller telling its progress meanwhile, and is still libdeflate's own
// stream; a smaller one is compressed where it is, no worker held.
TEST(Deflater, AWatchedStreamOfOneChunkIsCompressedOnAWorker) {
  const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> level12(
      libdeflate_alloc_compressor(12), &libdeflate_free_compressor);
  ASSERT_TRUE(level12);
  for (const size_t size : {kWatchedChunk, kWatchedChunk - 1}) {
    const std::string text = Text(size, 42);
    std::string own(text.size(), '\0');
    own.resize(libdeflate_deflate_compress(level12.get(), text.data(), text.size(), own.data(),
                                           own.size()));
    DeflateSettings settings;
    settings.threads = 2;
    HeldWorkers workers(2);
    EXPECT_EQ(CompressWatched(text, settings, workers.Progress()), own) << size;
    EXPECT_FALSE(workers.timed_out());
    EXPECT_EQ(workers.held(), size >= kWatchedChunk ? 1 : 0) << size;
    ASSERT_FALSE(workers.told().empty());
    EXPECT_EQ(workers.told().back(), text.size());
  }
}

}  // namespace
}  // namespace coffrelis
