// Joining pieces compressed apart, alone or after their history: every piece
// is made joinable, the pieces are put end to end, and zlib must inflate the
// result to the input.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <set>

#include "DeflateBlocks.h"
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

// Where zlib, stopping at each block's end (Z_BLOCK), finds the last block
// and the stream's end.
StreamShape ZlibShape(const std::string& stream) {
  StreamShape shape;
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  for (;;) {
    char window[1 << 16];
    z.next_out = reinterpret_cast<Bytef*>(window);
    z.avail_out = sizeof window;
    const int rc = inflate(&z, Z_BLOCK);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if ((z.data_type & 128) != 0) {
      const uint64_t here = uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 7);
      if ((z.data_type & 64) != 0) {
        shape.end_bit = here;
        break;
      }
      shape.last_block_bit = here;
    }
  }
  inflateEnd(&z);
  return shape;
}

// The walker finds the same last block and end as zlib, on streams of one
// block and of many, stored, fixed and dynamic, from both compressors.
TEST(DeflateJoin, TheWalkerFindsTheLastBlockWhereZlibDoes) {
  std::string inputs[] = {"", "a", std::string(300000, 'z'), "", ""};
  for (const std::string& piece : Pieces(5, 60)) inputs[3] += piece;
  std::mt19937 generator(9);
  for (int i = 0; i < 200000; ++i) inputs[4] += static_cast<char>(generator() & 0xFF);
  for (const std::string& input : inputs) {
    const std::string streams[] = {DeflateRaw(input, 0), DeflateRaw(input, 1),
                                   DeflateRaw(input, 9), Libdeflate(input, 1),
                                   Libdeflate(input, 6), Libdeflate(input, 12)};
    for (const std::string& stream : streams) {
      const StreamShape expected = ZlibShape(stream);
      StreamShape shape;
      std::string error;
      ASSERT_TRUE(WalkDeflateBlocks(stream, shape, error)) << input.size() << ": " << error;
      EXPECT_EQ(shape.last_block_bit, expected.last_block_bit) << input.size();
      EXPECT_EQ(shape.end_bit, expected.end_bit) << input.size();
    }
  }
}

TEST(DeflateJoin, TheWalkerRefusesWhatIsNoStream) {
  const std::string good = Libdeflate(Pieces(7, 20)[3] + Pieces(7, 20)[5], 12);
  const std::string cases[] = {
      "",                               // nothing at all
      good.substr(0, good.size() / 2),  // cut short
      std::string("\x07", 1),           // block type 3
      std::string("\x01\x05\x00\xFB\xFF"
                  "abcde",
                  10),                   // stored, length without its complement
      "\x05" + std::string(15, '\xFF'),  // dynamic, 288 literal codes of 286
  };
  for (const std::string& stream : cases) {
    StreamShape shape;
    std::string error;
    EXPECT_FALSE(WalkDeflateBlocks(stream, shape, error)) << stream.size();
    EXPECT_FALSE(error.empty());
  }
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

std::string LibdeflateAfter(const std::string& history, const std::string& input, int level) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
  const std::string both = history + input;
  std::string output(libdeflate_deflate_compress_bound(compressor.get(), input.size()), '\0');
  output.resize(libdeflate_deflate_compress_with_dictionary(
      compressor.get(), both.data(), history.size(), input.size(), output.data(), output.size()));
  return output;
}

// Pieces compressed with everything before them as their dictionary (the
// compressor keeps its last 32 KiB), joined: one stream, which zlib inflates
// to the whole input; a piece that repeats the one before it costs next to
// nothing, where alone it costs its own size.
TEST(DeflateJoin, PiecesCompressedAfterTheirHistoryJoinIntoOneStream) {
  std::vector<std::string> pieces = Pieces(13, 200);
  // Long pieces too, a piece repeating the one before it, and one repeating
  // bytes 40 KiB back: out of reach.
  pieces.push_back(std::string(50'000, 'q'));
  std::mt19937 generator(14);
  std::string noise(40'000, '\0');
  for (char& c : noise) c = static_cast<char>(generator() & 0xFF);
  pieces.push_back(noise.substr(0, 20'000));
  pieces.push_back(noise.substr(0, 20'000));
  pieces.push_back(noise);
  pieces.push_back(noise.substr(0, 3000));
  for (const int level : {1, 6, 12}) {
    std::string joined;
    size_t alone_size = 0;
    std::string expected;
    for (const std::string& piece : pieces) {
      std::string compressed = LibdeflateAfter(expected, piece, level);
      ASSERT_FALSE(compressed.empty()) << level;
      std::string error;
      ASSERT_TRUE(MakeJoinable(compressed, Bytes(piece), error, {}, Bytes(expected)))
          << level << ": " << error;
      joined += compressed;
      expected += piece;
      alone_size += Libdeflate(piece, level).size();
    }
    joined += kFinalEmptyBlock;
    std::string inflated;
    ASSERT_TRUE(InflateRaw(joined, inflated)) << level;
    EXPECT_EQ(inflated, expected) << level;
    EXPECT_LT(joined.size() + 19'000, alone_size) << level;
    std::string error;
    EXPECT_TRUE(testing_support::CheckDeflateCodes(joined, error)) << level << ": " << error;
  }
}

// A piece compressed after its history is proved only after that history:
// none, too little of it or other bytes fail the proof.
TEST(DeflateJoin, APieceCompressedAfterItsHistoryProvesOnlyAfterIt) {
  std::mt19937 generator(15);
  std::string history(kDeflateWindow, '\0');
  for (char& c : history) c = static_cast<char>(generator() & 0xFF);
  const std::string piece = history.substr(100, 6000) + "fin";
  const std::string compressed = LibdeflateAfter(history, piece, 12);
  ASSERT_LT(compressed.size(), piece.size() / 10);  // it does match into the history
  std::string changed = history;
  changed[3000] ^= 1;
  struct Case {
    std::string what;
    std::string history;
    bool proved;
  };
  const Case cases[] = {
      {"its history", history, true},
      {"as much of it as the matches reach", history.substr(100), true},
      {"a byte short of that", history.substr(101), false},
      {"none", "", false},
      {"one byte changed", changed, false},
  };
  for (const Case& c : cases) {
    std::string joinable = compressed;
    std::string error;
    EXPECT_EQ(MakeJoinable(joinable, Bytes(piece), error, {}, Bytes(c.history)), c.proved)
        << c.what;
    EXPECT_EQ(error.empty(), c.proved) << c.what;
    // Room of the exact size is used, not overrun.
    std::vector<uint8_t> room(c.history.size() + piece.size());
    joinable = compressed;
    EXPECT_EQ(MakeJoinable(joinable, Bytes(piece), error, room, Bytes(c.history)), c.proved)
        << c.what;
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
