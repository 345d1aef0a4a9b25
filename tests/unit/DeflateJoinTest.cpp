// Joining independently compressed pieces: every piece is made joinable, the
// pieces are put end to end, and zlib must inflate the result to the input.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <set>

#include "DeflateCodeCheck.h"
#include "DeflateJoin.h"
#include "ZlibReference.h"

namespace coffrelis {
namespace {

using testing_support::DeflateRaw;
using testing_support::InflateRaw;

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Libdeflate(const std::string& input, int level) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
  std::string output(libdeflate_deflate_compress_bound(compressor.get(), input.size()), '\0');
  output.resize(libdeflate_deflate_compress(compressor.get(), input.data(), input.size(),
                                            output.data(), output.size()));
  return output;
}

// Pieces of every kind and length: text, noise, runs, single bytes.
std::vector<std::string> Pieces(unsigned seed, int count) {
  std::mt19937 generator(seed);
  std::vector<std::string> pieces;
  for (int i = 0; i < count; ++i) {
    const size_t length = 1 + generator() % 3000;
    std::string piece;
    switch (generator() % 4) {
      case 0:
        while (piece.size() < length) piece += "ligne " + std::to_string(generator() % 50) + "\n";
        piece.resize(length);
        break;
      case 1:
        for (size_t j = 0; j < length; ++j) piece += static_cast<char>(generator() & 0xFF);
        break;
      case 2:
        piece.assign(length, 'z');
        break;
      default:
        piece.assign(1, static_cast<char>(generator() & 0xFF));
    }
    pieces.push_back(piece);
  }
  return pieces;
}

TEST(DeflateJoin, PiecesFromEitherCompressorJoinIntoOneStream) {
  struct Case {
    std::string compressor;
    std::function<std::string(const std::string&)> compress;
  };
  const Case cases[] = {
      {"libdeflate 12", [](const std::string& s) { return Libdeflate(s, 12); }},
      {"libdeflate 1", [](const std::string& s) { return Libdeflate(s, 1); }},
      {"zlib 9", [](const std::string& s) { return DeflateRaw(s, 9); }},
      {"zlib 0 (stored blocks)", [](const std::string& s) { return DeflateRaw(s, 0); }},
  };
  for (const Case& c : cases) {
    std::string joined;
    std::string expected;
    for (const std::string& piece : Pieces(7, 300)) {
      std::string compressed = c.compress(piece);
      std::string error;
      ASSERT_TRUE(MakeJoinable(compressed, Bytes(piece), error)) << c.compressor << ": " << error;
      // A joinable piece ends on a byte boundary, so its last byte is whole:
      // ended with the final block, it alone inflates back to the piece.
      std::string alone;
      ASSERT_TRUE(InflateRaw(compressed + std::string(kFinalEmptyBlock), alone)) << c.compressor;
      ASSERT_EQ(alone, piece) << c.compressor;
      joined += compressed;
      expected += piece;
    }
    joined += kFinalEmptyBlock;
    std::string inflated;
    ASSERT_TRUE(InflateRaw(joined, inflated)) << c.compressor;
    EXPECT_EQ(inflated, expected) << c.compressor;
    // 300 pieces joined: every block of every piece has complete codes.
    std::string error;
    EXPECT_TRUE(testing_support::CheckDeflateCodes(joined, error)) << c.compressor << ": " << error;
  }
}

// Every way a stream can end inside its last byte: the empty stored block
// needs one more byte when fewer than three bits are left.
TEST(DeflateJoin, EveryEndingBitPositionIsClosedCorrectly) {
  std::set<int> unused_bits_seen;
  std::mt19937 generator(11);
  for (int i = 0; i < 400 && unused_bits_seen.size() < 8; ++i) {
    std::string piece;
    const size_t length = 1 + generator() % 200;
    for (size_t j = 0; j < length; ++j) piece += static_cast<char>('a' + generator() % 5);
    std::string compressed = DeflateRaw(piece, 9);
    // Where the stream ends in its last byte, read with Z_BLOCK's help.
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    std::string sink(length, '\0');
    z.next_out = reinterpret_cast<Bytef*>(sink.data());
    z.avail_out = static_cast<uInt>(sink.size());
    while ((z.data_type & 192) != 192) ASSERT_EQ(inflate(&z, Z_BLOCK), Z_OK);
    unused_bits_seen.insert(z.data_type & 7);
    inflateEnd(&z);

    std::string error;
    ASSERT_TRUE(MakeJoinable(compressed, Bytes(piece), error)) << error;
    std::string twice = compressed + compressed + std::string(kFinalEmptyBlock);
    std::string inflated;
    ASSERT_TRUE(InflateRaw(twice, inflated));
    ASSERT_EQ(inflated, piece + piece);
  }
  EXPECT_EQ(unused_bits_seen.size(), 8u);
}

TEST(DeflateJoin, RefusesAStreamThatDoesNotGiveBackTheOriginal) {
  const std::string original =
      "Le journal du jour, ligne apr\xC3\xA8s ligne, ligne apr\xC3\xA8s ligne.";
  const std::string good = Libdeflate(original, 12);
  std::string one_byte_changed = original;
  one_byte_changed[10] ^= 1;
  struct Case {
    std::string what;
    std::string stream;
    std::string expected;
  };
  const Case cases[] = {
      {"other bytes", good, one_byte_changed},
      {"fewer bytes", good, original + "!"},
      {"more bytes", good, original.substr(0, original.size() - 1)},
      {"truncated stream", good.substr(0, good.size() - 1), original},
      {"bytes after the stream", good + "x", original},
      {"corrupted stream", std::string(good.size(), '\xFF'), original},
      {"empty stream", "", original},
  };
  for (const Case& c : cases) {
    std::string stream = c.stream;
    std::string error;
    EXPECT_FALSE(MakeJoinable(stream, Bytes(c.expected), error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(DeflateJoin, StoredBlocksHoldAnyLength) {
  for (const size_t length : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200001}}) {
    std::string original(length, '\0');
    std::mt19937 generator(static_cast<unsigned>(length));
    for (char& c : original) c = static_cast<char>(generator() & 0xFF);
    const std::string blocks = StoredBlocks(Bytes(original));
    EXPECT_EQ(blocks.size(), length + 5 * ((length + 65534) / 65535)) << length;
    std::string inflated;
    ASSERT_TRUE(InflateRaw(blocks + std::string(kFinalEmptyBlock), inflated)) << length;
    EXPECT_EQ(inflated, original) << length;
  }
}

}  // namespace
}  // namespace coffrelis
