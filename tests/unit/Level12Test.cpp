// libdeflate's level 12 as our patches make it: blocks split by their exact
// cost, parsed with symbol costs from frequencies and from codeword lengths,
// headers coded in the fewest bits, and a min-cost path search whose AVX2 loop
// must choose exactly what the plain C loop chooses (levels 10 and 11 share
// that loop).
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "DeflateCodeCheck.h"
#include "ZlibReference.h"

namespace coffrelis {
namespace {

using testing_support::CheckDeflateCodes;
using testing_support::DeflateBlockCounts;
using testing_support::InflateRaw;

struct FreeCompressor {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

Compressor AtLevel(int level, bool scalar) {
  Compressor compressor(libdeflate_alloc_compressor(level));
  if (compressor && scalar) libdeflate_force_scalar_min_cost_path(compressor.get());
  return compressor;
}

Compressor Level12(bool scalar) { return AtLevel(12, scalar); }

std::string Compress(libdeflate_compressor* compressor, const std::string& input) {
  std::string output(libdeflate_deflate_compress_bound(compressor, input.size()), '\0');
  const size_t size = libdeflate_deflate_compress(compressor, input.data(), input.size(),
                                                  output.data(), output.size());
  EXPECT_NE(size, 0u) << "the output did not fit in libdeflate_deflate_compress_bound";
  output.resize(size);
  return output;
}

// zlib, which shares no code with libdeflate, gives the input back.
bool InflatesTo(const std::string& stream, const std::string& input) {
  std::string output;
  return InflateRaw(stream, output) && output == input;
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

// Random bytes of a random set of 10 to 120 values: literals of many codeword
// lengths, in few runs, whose header is coded in fewer bits without some of
// the run-length codes.
std::string Alphabet(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<char> values(256);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<char>(i);
  std::shuffle(values.begin(), values.end(), generator);
  values.resize(10 + generator() % 111);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = values[generator() % values.size()];
  return bytes;
}

// Runs of one byte, 1 to 300 long: matches at distance 1 of every length.
std::string Runs(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes;
  while (bytes.size() < size)
    bytes.append(1 + generator() % 300, static_cast<char>(generator() % 8));
  bytes.resize(size);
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

// Random digits and random letters that take turns every `piece` bytes: each
// codes in about half its size, and far better with a code of its own, even
// where the piece is shorter than the 5000 bytes a block had to have.
std::string Alternating(size_t size, size_t piece, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = (i / piece) % 2 == 0 ? "0123456789"[generator() % 10]
                                    : static_cast<char>('a' + generator() % 26);
  return bytes;
}

// Random bytes with 1100 bytes of zeros every 3000: the split's small blocks
// sit among blocks that do not shrink, where libdeflate_deflate_compress_bound
// is tightest.
std::string RandomWithShortRuns(size_t size, unsigned seed) {
  std::string bytes = Random(size, seed);
  for (size_t at = 1900; at + 1100 <= size; at += 3000) bytes.replace(at, 1100, 1100, '\0');
  return bytes;
}

// A few KiB of random bytes again and again, a byte changed here and there:
// matches of every length up to the longest at every position, as in the
// tables and copied code of some programs.
std::string Repeats(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  const std::string unit = Random(4000 + generator() % 2000, seed);
  std::string bytes;
  while (bytes.size() < size) bytes += unit;
  bytes.resize(size);
  for (size_t at = generator() % 700; at < size; at += 300 + generator() % 700)
    bytes[at] = static_cast<char>(generator());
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
  for (const size_t size : {3000u, 700000u}) add("alphabet", Alphabet(size, 5));
  for (const size_t size : {4000u, 1300000u}) add("runs", Runs(size, 9));
  for (const size_t size : {30000u, 700000u}) add("alternating", Alternating(size, 2048, 8));
  for (const size_t size : {20000u, 1000000u})
    add("random with short runs", RandomWithShortRuns(size, 3));
  for (const size_t size : {30000u, 700000u}) add("repeats", Repeats(size, 13));
  // A segment of 600000 bytes whose last block, the library's, is short: it
  // is written with the next segment.
  add("text, binary and text across a segment's end",
      Text(560000, 4) + Binary(30000) + Text(500000, 6));
  return inputs;
}

TEST(Level12, EveryInputInflatesBackWithZlib) {
  const Compressor compressor = Level12(false);
  ASSERT_TRUE(compressor);
  for (const Input& input : Inputs())
    EXPECT_TRUE(InflatesTo(Compress(compressor.get(), input.bytes), input.bytes)) << input.what;
}

// What a compressor writes depends on its input alone, not on what it
// compressed before: the engine reuses one per thread, and its chunks must be
// the bytes a new compressor would write.
TEST(Level12, WritesTheSameBytesWhateverItCompressedBefore) {
  const Compressor used = Level12(false);
  ASSERT_TRUE(used);
  const std::string before = Mixed(280000, 12);
  for (const Input& input : Inputs()) {
    const Compressor fresh = Level12(false);
    ASSERT_TRUE(fresh);
    const std::string alone = Compress(fresh.get(), input.bytes);
    Compress(used.get(), before);
    EXPECT_EQ(Compress(used.get(), input.bytes), alone) << input.what;
  }
}

// The cost ring and the item array are those of levels 10 and 11 too.
TEST(Level12, BothMinCostPathLoopsWriteTheSameBytes) {
  for (const int level : {10, 11, 12}) {
    const Compressor vector = AtLevel(level, false);
    const Compressor scalar = AtLevel(level, true);
    ASSERT_TRUE(vector && scalar);
    ASSERT_FALSE(libdeflate_uses_avx2_min_cost_path(scalar.get()));
    if (!libdeflate_uses_avx2_min_cost_path(vector.get()))
      GTEST_SKIP() << "this CPU has no AVX2: only the C loop runs here";
    for (const Input& input : Inputs()) {
      const std::string from_vector = Compress(vector.get(), input.bytes);
      EXPECT_TRUE(from_vector == Compress(scalar.get(), input.bytes))
          << "level " << level << ", " << input.what;
      EXPECT_TRUE(InflatesTo(from_vector, input.bytes)) << "level " << level << ", " << input.what;
    }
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

// Where the data changes every 2048 bytes and each piece codes far better on
// its own, the split ends blocks there: more blocks than the 5000 bytes a
// block had to have allow, each with complete codes.
TEST(Level12, ShortBlocksWhereTheyPay) {
  const Compressor compressor = Level12(false);
  ASSERT_TRUE(compressor);
  const std::string input = Alternating(120000, 2048, 4);
  const std::string stream = Compress(compressor.get(), input);
  std::string error;
  DeflateBlockCounts counts;
  ASSERT_TRUE(CheckDeflateCodes(stream, error, &counts)) << error;
  EXPECT_EQ(counts.inflated_bytes, input.size());
  EXPECT_GT(counts.stored + counts.fixed + counts.dynamic, input.size() / 5000);
}

// The code lengths of a dynamic block's litlen and distance codes, and the
// bits their header takes from HLIT on, as RFC 1951 reads them.
struct DynamicHeader {
  std::vector<uint8_t> lengths;
  uint64_t bits = 0;
};

class BitReader {
 public:
  explicit BitReader(const std::string& bytes) : bytes_(bytes) {}
  // nullopt past the end.
  std::optional<unsigned> Bits(unsigned count) {
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i, ++position_) {
      if (position_ / 8 >= bytes_.size()) return std::nullopt;
      const unsigned byte = static_cast<uint8_t>(bytes_[position_ / 8]);
      value |= ((byte >> (position_ % 8)) & 1u) << i;
    }
    return value;
  }
  uint64_t position() const { return position_; }

 private:
  const std::string& bytes_;
  uint64_t position_ = 0;
};

// One canonical Huffman symbol: codes are read from their first bit on.
std::optional<unsigned> DecodeSymbol(BitReader& reader, const std::vector<uint8_t>& lengths) {
  unsigned code = 0;
  unsigned first = 0;
  unsigned index = 0;
  std::vector<unsigned> sorted;
  for (unsigned length = 1; length <= 15; ++length)
    for (unsigned symbol = 0; symbol < lengths.size(); ++symbol)
      if (lengths[symbol] == length) sorted.push_back(symbol);
  for (unsigned length = 1; length <= 15; ++length) {
    const std::optional<unsigned> bit = reader.Bits(1);
    if (!bit) return std::nullopt;
    code |= *bit;
    const auto count = static_cast<unsigned>(std::count(lengths.begin(), lengths.end(), length));
    if (code - first < count) return sorted[index + code - first];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return std::nullopt;
}

constexpr std::array<unsigned, 19> kPrecodeOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};

bool FirstBlockIsDynamic(const std::string& stream) {
  return !stream.empty() && ((static_cast<uint8_t>(stream[0]) >> 1) & 3) == 2;
}

// The header of the stream's first block, a dynamic one; nullopt if it does
// not decode.
std::optional<DynamicHeader> FirstDynamicHeader(const std::string& stream) {
  BitReader reader(stream);
  reader.Bits(3);
  const std::optional<unsigned> hlit = reader.Bits(5);
  const std::optional<unsigned> hdist = reader.Bits(5);
  const std::optional<unsigned> hclen = reader.Bits(4);
  if (!hlit || !hdist || !hclen) return std::nullopt;
  std::vector<uint8_t> precode(19, 0);
  for (unsigned i = 0; i < *hclen + 4; ++i) {
    const std::optional<unsigned> length = reader.Bits(3);
    if (!length) return std::nullopt;
    precode[kPrecodeOrder[i]] = static_cast<uint8_t>(*length);
  }
  DynamicHeader header;
  const unsigned total = *hlit + 257 + *hdist + 1;
  while (header.lengths.size() < total) {
    const std::optional<unsigned> symbol = DecodeSymbol(reader, precode);
    if (!symbol) return std::nullopt;
    if (*symbol < 16) {
      header.lengths.push_back(static_cast<uint8_t>(*symbol));
      continue;
    }
    const unsigned extra_bits = *symbol == 16 ? 2 : *symbol == 17 ? 3 : 7;
    const unsigned base = *symbol == 16 ? 3 : *symbol == 17 ? 3 : 11;
    const std::optional<unsigned> extra = reader.Bits(extra_bits);
    if (!extra || (*symbol == 16 && header.lengths.empty())) return std::nullopt;
    const uint8_t value = *symbol == 16 ? header.lengths.back() : 0;
    header.lengths.insert(header.lengths.end(), base + *extra, value);
  }
  header.bits = reader.position() - 3;
  return header;
}

struct RunLengthCodes {
  bool use16, use17, use18;
};

// The bits of a header of these code lengths coded with these run-length
// codes, taken greedily as zopfli takes them, and an optimal precode; nullopt
// where that precode would need codewords over 7 bits, whose length limiting
// may differ from one compressor to another.
std::optional<uint64_t> HeaderBits(const std::vector<uint8_t>& lengths, RunLengthCodes codes) {
  std::array<uint64_t, 19> counts{};
  for (size_t i = 0; i < lengths.size();) {
    size_t end = i;
    while (end < lengths.size() && lengths[end] == lengths[i]) ++end;
    size_t run = end - i;
    if (lengths[i] == 0) {
      for (; codes.use18 && run >= 11; run -= std::min<size_t>(run, 138)) ++counts[18];
      for (; codes.use17 && run >= 3; run -= std::min<size_t>(run, 10)) ++counts[17];
    }
    if (codes.use16 && run >= 4) {
      ++counts[lengths[i]];
      for (--run; run >= 3; run -= std::min<size_t>(run, 6)) ++counts[16];
    }
    counts[lengths[i]] += run;
    i = end;
  }
  // Huffman's merges: the sum of the merged weights is the coded size.
  using Node = std::pair<uint64_t, unsigned>;  // weight, depth below it
  std::priority_queue<Node, std::vector<Node>, std::greater<>> queue;
  for (const uint64_t count : counts)
    if (count != 0) queue.push({count, 0});
  if (queue.size() < 2) return std::nullopt;
  uint64_t bits = 0;
  while (queue.size() > 1) {
    const Node a = queue.top();
    queue.pop();
    const Node b = queue.top();
    queue.pop();
    bits += a.first + b.first;
    queue.push({a.first + b.first, std::max(a.second, b.second) + 1});
  }
  if (queue.top().second > 7) return std::nullopt;
  unsigned explicit_lengths = 4;
  for (unsigned i = 0; i < kPrecodeOrder.size(); ++i)
    if (counts[kPrecodeOrder[i]] != 0) explicit_lengths = std::max(explicit_lengths, i + 1);
  bits += 2 * counts[16] + 3 * counts[17] + 7 * counts[18];
  return 5 + 5 + 4 + 3 * uint64_t{explicit_lengths} + bits;
}

// A block's code lengths are coded with the run-length codes, of the 8
// choices, that take the fewest bits: fewer than with all three codes where
// leaving one out pays.
TEST(Level12, HeadersTakeTheFewestBitsOfAnyChoiceOfRunLengthCodes) {
  std::vector<Input> inputs = Inputs();
  for (unsigned seed = 1; seed <= 12; ++seed) {
    for (const size_t size : {3000u, 8000u})
      inputs.push_back(
          {"alphabet of seed " + std::to_string(seed) + ", " + std::to_string(size) + " bytes",
           Alphabet(size, seed)});
  }
  const Compressor compressor = Level12(false);
  ASSERT_TRUE(compressor);
  int checked = 0;
  int fewer_than_with_all = 0;
  for (const Input& input : inputs) {
    const std::string stream = Compress(compressor.get(), input.bytes);
    EXPECT_TRUE(InflatesTo(stream, input.bytes)) << input.what;
    if (!FirstBlockIsDynamic(stream)) continue;
    const std::optional<DynamicHeader> header = FirstDynamicHeader(stream);
    ASSERT_TRUE(header) << input.what << ": the header does not decode";
    std::optional<uint64_t> fewest;
    bool comparable = true;
    for (unsigned choice = 0; choice < 8; ++choice) {
      const std::optional<uint64_t> bits =
          HeaderBits(header->lengths, {(choice & 1) != 0, (choice & 2) != 0, (choice & 4) != 0});
      comparable = comparable && bits.has_value();
      if (bits && (!fewest || *bits < *fewest)) fewest = bits;
    }
    if (!comparable) continue;
    ++checked;
    EXPECT_EQ(header->bits, *fewest) << input.what;
    if (*fewest < *HeaderBits(header->lengths, {true, true, true})) ++fewer_than_with_all;
  }
  EXPECT_GE(checked, 20);
  // The inputs hold blocks where leaving out a run-length code pays.
  EXPECT_GE(fewer_than_with_all, 10);
}

}  // namespace
}  // namespace coffrelis
