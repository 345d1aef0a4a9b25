// libdeflate's preset dictionary as our patch adds it: at every level the
// input matches into the dictionary, never before its start nor beyond
// deflate's window, and zlib, given the same dictionary, inflates the input
// back; the decompressor continues after a prefix and refuses a match that
// reaches before it.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <memory>
#include <random>
#include <string>

#include "ZlibReference.h"

namespace coffrelis {
namespace {

std::string Noise(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string noise(size, '\0');
  for (char& c : noise) c = static_cast<char>(generator() & 0xFF);
  return noise;
}

// in compressed after dictionary, both lying side by side in one buffer
// (the dictionary's first dictionary_offset bytes are before it, not in it).
std::string CompressAfter(int level, const std::string& buffer, size_t dictionary_offset,
                          size_t dictionary_size) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
  const size_t input_size = buffer.size() - dictionary_offset - dictionary_size;
  std::string output(libdeflate_deflate_compress_bound(compressor.get(), input_size), '\0');
  output.resize(libdeflate_deflate_compress_with_dictionary(
      compressor.get(), buffer.data() + dictionary_offset, dictionary_size, input_size,
      output.data(), output.size()));
  return output;
}

// libdeflate's decompressor after prefix; the result code, output in output.
libdeflate_result InflateAfterPrefix(const std::string& prefix, const std::string& stream,
                                     size_t expected_size, std::string& output) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  std::string room = prefix + std::string(expected_size, '\0');
  size_t used = 0;
  size_t produced = 0;
  const libdeflate_result result = libdeflate_deflate_decompress_with_prefix(
      inflater.get(), stream.data(), stream.size(), room.data(), prefix.size(), expected_size,
      &used, &produced);
  output = room.substr(prefix.size(), produced);
  if (result == LIBDEFLATE_SUCCESS && used != stream.size()) return LIBDEFLATE_BAD_DATA;
  return result;
}

constexpr int kLevels[] = {1, 2, 4, 6, 8, 9, 10, 12};  // ht, hc greedy/lazy/lazy2, bt

// Input made of the dictionary's bytes, near and far, in random order, each
// from where the window still reaches it.
// zlib, given the dictionary, and libdeflate, after it as prefix, both
// inflate stream back to input.
void ExpectBothReadersGiveBack(const std::string& dictionary, const std::string& stream,
                               const std::string& input, int level) {
  std::string back;
  ASSERT_TRUE(testing_support::InflateRawAfter(dictionary, stream, back)) << level;
  EXPECT_EQ(back, input) << level;
  ASSERT_EQ(InflateAfterPrefix(dictionary, stream, input.size(), back), LIBDEFLATE_SUCCESS)
      << level;
  EXPECT_EQ(back, input) << level;
}

TEST(PresetDictionary, EveryLevelMatchesIntoTheDictionary) {
  const std::string dictionary = Noise(32 << 10, 1);
  std::mt19937 generator(2);
  std::string input;
  while (input.size() < 20'000) {
    const size_t reach = input.size() + 1;  // the window's start in the dictionary
    const size_t at = reach + generator() % (dictionary.size() - 300 - reach);
    input += dictionary.substr(at, 20 + generator() % 280);
  }
  for (const int level : kLevels) {
    const std::string stream = CompressAfter(level, dictionary + input, 0, dictionary.size());
    ASSERT_FALSE(stream.empty()) << level;
    ExpectBothReadersGiveBack(dictionary, stream, input, level);
    // Noise alone does not shrink: only matches into the dictionary do.
    EXPECT_LT(stream.size(), input.size() / 4) << level;
    // Without the dictionary the stream means other bytes, or none.
    std::string back;
    EXPECT_FALSE(testing_support::InflateRawAfter("", stream, back) && back == input) << level;
  }
}

// Bytes just before the dictionary in memory are the input's own: a
// matchfinder that reached before the dictionary's start would match them,
// and the stream would not inflate after the dictionary alone.
TEST(PresetDictionary, NoMatchReachesBeforeTheDictionary) {
  const std::string before = Noise(10'000, 3);
  const std::string dictionary = Noise(1000, 4);
  const std::string input = before + dictionary.substr(0, 500) + before;
  for (const int level : kLevels) {
    const std::string stream =
        CompressAfter(level, before + dictionary + input, before.size(), dictionary.size());
    ASSERT_FALSE(stream.empty()) << level;
    ExpectBothReadersGiveBack(dictionary, stream, input, level);
    // The second copy of before is matched within the input itself.
    EXPECT_LT(stream.size(), before.size() + 2000) << level;
  }
}

// A dictionary longer than the window is cut to its last 32 KiB: bytes
// repeated from just inside the window are matched, from just outside it
// never (zlib's window is exactly that dictionary's tail).
TEST(PresetDictionary, ALongerDictionaryIsCutToTheWindow) {
  const std::string dictionary = Noise(100'000, 5);
  const std::string tail = dictionary.substr(dictionary.size() - 32768);
  const std::string input = dictionary.substr(dictionary.size() - 32767, 8000) +
                            dictionary.substr(dictionary.size() - 40000, 4000);
  for (const int level : kLevels) {
    const std::string stream = CompressAfter(level, dictionary + input, 0, dictionary.size());
    ASSERT_FALSE(stream.empty()) << level;
    std::string back;
    ASSERT_TRUE(testing_support::InflateRawAfter(tail, stream, back)) << level;
    EXPECT_EQ(back, input) << level;
    // The first 8000 bytes as matches, the 4000 beyond the window as literals.
    EXPECT_LT(stream.size(), 4000 + 600) << level;
    EXPECT_GT(stream.size(), 4000) << level;
  }
}

// Input too short to compress is stored whatever the dictionary; input of a
// few bytes more than that still matches into it.
TEST(PresetDictionary, ShortInputsAfterADictionary) {
  const std::string dictionary = Noise(32 << 10, 6);
  for (const int level : kLevels) {
    for (const size_t size : {size_t{1}, size_t{5}, size_t{60}, size_t{200}}) {
      const std::string input = dictionary.substr(1000, size);
      const std::string stream = CompressAfter(level, dictionary + input, 0, dictionary.size());
      ASSERT_FALSE(stream.empty()) << level << ", " << size;
      std::string back;
      ASSERT_TRUE(testing_support::InflateRawAfter(dictionary, stream, back))
          << level << ", " << size;
      EXPECT_EQ(back, input) << level << ", " << size;
    }
  }
}

// A stream whose matches reach 32758 bytes back inflates after a prefix of at
// least that many bytes; after a shorter one it is invalid data, never bytes
// made up for what the prefix lacks.
TEST(PresetDictionary, TheDecompressorRefusesAMatchBeforeItsPrefix) {
  const std::string dictionary = Noise(32 << 10, 7);
  const std::string input = dictionary.substr(10, 5000);
  const std::string stream = CompressAfter(12, dictionary + input, 0, dictionary.size());
  ASSERT_FALSE(stream.empty());
  struct Case {
    size_t prefix;  // the dictionary's last bytes given
    libdeflate_result expected;
  };
  const Case cases[] = {
      {dictionary.size(), LIBDEFLATE_SUCCESS},
      {dictionary.size() - 10, LIBDEFLATE_SUCCESS},
      {dictionary.size() - 11, LIBDEFLATE_BAD_DATA},
      {0, LIBDEFLATE_BAD_DATA},
  };
  for (const Case& c : cases) {
    std::string back;
    EXPECT_EQ(InflateAfterPrefix(dictionary.substr(dictionary.size() - c.prefix), stream,
                                 input.size(), back),
              c.expected)
        << c.prefix;
    if (c.expected == LIBDEFLATE_SUCCESS) {
      EXPECT_EQ(back, input) << c.prefix;
    }
  }
  // Without a prefix the decompressor is the plain one: a stream of its own
  // inflates as before, and the output counts no prefix.
  std::string back;
  const std::string alone = CompressAfter(12, input, 0, 0);
  ASSERT_EQ(InflateAfterPrefix("", alone, input.size(), back), LIBDEFLATE_SUCCESS);
  EXPECT_EQ(back, input);
}

}  // namespace
}  // namespace coffrelis
