// libdeflate's level 12 as our patch makes it: blocks split by their exact
// cost, and a min-cost path search whose AVX2 loop must choose exactly what
// the plain C loop chooses.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DeflateCodeCheck.h"

namespace coffrelis {
namespace {

using testing_support::CheckDeflateCodes;
using testing_support::DeflateBlockCounts;

struct FreeCompressor {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* decompressor) const {
    libdeflate_free_decompressor(decompressor);
  }
};

Compressor Level12(bool scalar) {
  Compressor compressor(libdeflate_alloc_compressor(12));
  if (compressor && scalar) libdeflate_force_scalar_min_cost_path(compressor.get());
  return compressor;
}

std::string Compress(libdeflate_compressor* compressor, const std::string& input) {
  std::string output(libdeflate_deflate_compress_bound(compressor, input.size()), '\0');
  const size_t size = libdeflate_deflate_compress(compressor, input.data(), input.size(),
                                                  output.data(), output.size());
  EXPECT_NE(size, 0u) << "the output did not fit in libdeflate_deflate_compress_bound";
  output.resize(size);
  return output;
}

bool InflatesTo(const std::string& stream, const std::string& input) {
  const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
      libdeflate_alloc_decompressor());
  std::string output(input.size(), '\0');
  size_t size = 0;
  return decompressor &&
         libdeflate_deflate_decompress(decompressor.get(), stream.data(), stream.size(),
                                       output.data(), output.size(), &size) == LIBDEFLATE_SUCCESS &&
         size == input.size() && output == input;
}

// Lines of a C header: words and numbers from small sets, many repeats.
std::string Text(size_t size, unsigned seed) {
  static const char* const kWords[] = {"#define", "struct", "unsigned", "int", "const",
                                       "char",    "return", "static",   "/*",  "*/",
                                       "size_t",  "void",   "extern",   "{",   "};"};
  std::mt19937 generator(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[generator() % std::size(kWords)];
    text += generator() % 4 == 0 ? "\n" : " ";
    if (generator() % 3 == 0) text += "field_" + std::to_string(generator() % 500) + ";";
  }
  text.resize(size);
  return text;
}

std::string Random(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Machine code and tables: this test program's own file, repeated if short.
std::string Binary(size_t size) {
  static const std::string program = [] {
    std::ifstream file("/proc/self/exe", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }();
  std::string bytes;
  while (!program.empty() && bytes.size() < size) bytes += program;
  bytes.resize(size);
  return bytes;
}

// Kinds of data changing every few KiB: where blocks are worth ending.
std::string Mixed(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes;
  while (bytes.size() < size) {
    const size_t piece = 2000 + generator() % 30000;
    switch (generator() % 4) {
      case 0:
        bytes += Text(piece, static_cast<unsigned>(generator()));
        break;
      case 1:
        bytes += Random(piece, static_cast<unsigned>(generator()));
        break;
      case 2:
        bytes += std::string(piece, static_cast<char>(generator()));
        break;
      default:
        bytes += Binary(piece);
        break;
    }
  }
  bytes.resize(size);
  return bytes;
}

struct Input {
  std::string what;
  std::string bytes;
};

std::vector<Input> Inputs() {
  std::vector<Input> inputs;
  const auto add = [&](const std::string& what, std::string bytes) {
    inputs.push_back({what + ", " + std::to_string(bytes.size()) + " bytes", std::move(bytes)});
  };
  add("empty", "");
  for (const size_t size : {1u, 100u, 5000u, 70000u, 300000u, 1000000u, 3000000u})
    add("text", Text(size, static_cast<unsigned>(size)));
  for (const size_t size : {100u, 20000u, 600000u, 3000000u}) add("binary", Binary(size));
  for (const size_t size : {10u, 310000u, 3000000u}) add("zeros", std::string(size, '\0'));
  for (const size_t size : {50u, 9000u, 1000000u}) add("random", Random(size, 7));
  for (const size_t size : {280000u, 2000000u}) add("mixed", Mixed(size, 11));
  return inputs;
}

TEST(Level12, BothMinCostPathLoopsWriteTheSameBytes) {
  const Compressor vector = Level12(false);
  const Compressor scalar = Level12(true);
  ASSERT_TRUE(vector && scalar);
  ASSERT_FALSE(libdeflate_uses_avx2_min_cost_path(scalar.get()));
  if (!libdeflate_uses_avx2_min_cost_path(vector.get()))
    GTEST_SKIP() << "this CPU has no AVX2: only the C loop runs here";
  for (const Input& input : Inputs()) {
    const std::string from_vector = Compress(vector.get(), input.bytes);
    EXPECT_TRUE(from_vector == Compress(scalar.get(), input.bytes)) << input.what;
    EXPECT_TRUE(InflatesTo(from_vector, input.bytes)) << input.what;
  }
}

// Many small inputs through the same two compressors, as the engine's chunks
// and small files go.
TEST(Level12, BothMinCostPathLoopsWriteTheSameBytesForManySmallPieces) {
  const Compressor vector = Level12(false);
  const Compressor scalar = Level12(true);
  ASSERT_TRUE(vector && scalar);
  if (!libdeflate_uses_avx2_min_cost_path(vector.get()))
    GTEST_SKIP() << "this CPU has no AVX2: only the C loop runs here";
  const std::string pool = Mixed(400000, 5);
  std::mt19937 generator(3);
  for (int piece = 0; piece < 300; ++piece) {
    const size_t size = generator() % 6000;
    const std::string input = pool.substr(generator() % (pool.size() - size), size);
    const std::string from_vector = Compress(vector.get(), input);
    EXPECT_TRUE(from_vector == Compress(scalar.get(), input)) << "piece " << piece;
    EXPECT_TRUE(InflatesTo(from_vector, input)) << "piece " << piece;
  }
}

// The blocks chosen by cost: complete codes for the strictest readers, the
// stream within libdeflate_deflate_compress_bound, and a change of data
// within one segment ends a block.
TEST(Level12, BlocksSplitByCostHaveCompleteCodes) {
  const Compressor compressor = Level12(false);
  ASSERT_TRUE(compressor);
  for (const Input& input : Inputs()) {
    const std::string stream = Compress(compressor.get(), input.bytes);
    std::string error;
    DeflateBlockCounts counts;
    EXPECT_TRUE(CheckDeflateCodes(stream, error, &counts)) << input.what << ": " << error;
    EXPECT_EQ(counts.inflated_bytes, input.bytes.size()) << input.what;
  }
  const std::string one_segment = Text(100000, 1) + Random(60000, 2) + Text(100000, 3);
  std::string error;
  DeflateBlockCounts counts;
  ASSERT_TRUE(CheckDeflateCodes(Compress(compressor.get(), one_segment), error, &counts)) << error;
  EXPECT_GE(counts.stored + counts.fixed + counts.dynamic, 3u);
}

}  // namespace
}  // namespace coffrelis
