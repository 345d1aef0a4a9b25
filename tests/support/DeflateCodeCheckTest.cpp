// The strict code walker, on streams crafted bit by bit, on streams of zlib
// and libdeflate, and on a stream that libdeflate 1.14 wrote.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "DeflateCodeCheck.h"
#include "ZlibReference.h"

namespace coffrelis::testing_support {
namespace {

// Writes bits as deflate packs them.
class BitWriter {
 public:
  // The lowest bit of value goes first, and a zero byte is added whenever bits_ stands on a byte
  // boundary: Put(2, 2) writes 0, then 1. A count of zero writes nothing.
  void Put(unsigned value, unsigned count) {
    for (unsigned i = 0; i < count; ++i, ++bits_) {
      if (bits_ % 8 == 0) bytes_.push_back('\0');
      bytes_.back() = static_cast<char>(static_cast<unsigned char>(bytes_.back()) |
                                        ((value >> i) & 1u) << (bits_ % 8));
    }
  }
  // A Huffman codeword goes in from its highest bit.
  void PutCode(unsigned code, unsigned length) {
    for (unsigned i = length; i-- > 0;) Put((code >> i) & 1, 1);
  }
  // Rounds up to a byte boundary, 3 to 8 while 8 stays 8. No byte is added here: the skipped bits
  // are already zero in the last byte, and the next Put opens a new one.
  void ToByte() { bits_ = (bits_ + 7) / 8 * 8; }
  uint64_t bits() const { return bits_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  uint64_t bits_ = 0;
};

// The canonical codewords of a code given by its lengths.
std::vector<unsigned> Codewords(const std::vector<uint8_t>& lengths) {
  // next[n] is the first codeword of length n, found by doubling the end of the shorter ones.
  // Lengths 1, 2, 2 give next[1] = 0 and next[2] = (0 + 1) << 1 = 2, so the codewords are 0, 10
  // and 11 in binary. A symbol of length 0 keeps codeword 0, which PutCode writes as no bits at
  // all.
  std::array<unsigned, 17> count{}, next{};
  for (const uint8_t length : lengths) ++count[length];
  count[0] = 0;
  for (unsigned bits = 1; bits <= 16; ++bits) next[bits] = (next[bits - 1] + count[bits - 1]) << 1;
  std::vector<unsigned> codes(lengths.size());
  for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    if (lengths[symbol] != 0) codes[symbol] = next[lengths[symbol]]++;
  }
  return codes;
}

// Describes a block by its lengths without requiring that they form valid codes, so that a test
// can break one part at a time. kGood fills the members by position, so their order matters.
struct DynamicBlock {
  std::vector<std::pair<unsigned, uint8_t>> literal_lengths;  // symbol, length
  std::vector<uint8_t> distance_lengths;
  std::vector<uint8_t> length_code;      // lengths of the 19 code-length symbols
  std::vector<unsigned> length_symbols;  // code-length symbols written before the lengths
  std::string literals;                  // written when the code can say them
};

// Gives the first symbols of the code-length alphabet four bits each. Four bits weigh 8 of 128
// units, so 16 symbols make a complete code, 15 reach only 120 and 17 overshoot to 136. The first
// 16 stand for the plain lengths 0 to 15; the run symbols come after them.
std::vector<uint8_t> FourBitsEach(unsigned symbols) {
  std::vector<uint8_t> lengths(19, 0);
  for (unsigned s = 0; s < symbols; ++s) lengths[s] = 4;
  return lengths;
}

// A dynamic block with lengths written one by one (no runs), then the
// literals and the end-of-block code.
void PutDynamic(BitWriter& out, const DynamicBlock& block, bool final) {
  // The table always has 257 entries, up to the end code, so the literal count field below is 0.
  std::vector<uint8_t> literal(257, 0);
  for (const auto& [symbol, length] : block.literal_lengths) literal[symbol] = length;
  out.Put(final, 1);
  out.Put(2, 2);
  out.Put(static_cast<unsigned>(literal.size() - 257), 5);
  out.Put(static_cast<unsigned>(block.distance_lengths.size() - 1), 5);
  // All 19 lengths are sent, including trailing zeros, so the field holds its highest value, 15.
  out.Put(19 - 4, 4);
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  for (const uint8_t symbol : kOrder) out.Put(block.length_code[symbol], 3);
  const std::vector<unsigned> length_codes = Codewords(block.length_code);
  // These go out ahead of the real lengths, which lets a test place a repeat symbol where no
  // length precedes it.
  for (const unsigned symbol : block.length_symbols)
    out.PutCode(length_codes[symbol], block.length_code[symbol]);
  std::vector<uint8_t> all = literal;
  all.insert(all.end(), block.distance_lengths.begin(), block.distance_lengths.end());
  // A length from 0 to 15 is its own symbol in the code-length code, so each one used here needs a
  // codeword in length_code, or it would leave no trace in the stream.
  for (const uint8_t length : all) out.PutCode(length_codes[length], block.length_code[length]);
  const std::vector<unsigned> codes = Codewords(literal);
  for (const char c : block.literals) {
    const auto symbol = static_cast<unsigned char>(c);
    out.PutCode(codes[symbol], literal[symbol]);
  }
  // Writes nothing when the end code has length 0, as in the case that leaves it out.
  out.PutCode(codes[256], literal[256]);
}

std::string Dynamic(const DynamicBlock& block) {
  BitWriter out;
  PutDynamic(out, block, true);
  return out.bytes();
}

// a, b and the end code: 1, 2 and 2 bits, a complete code.
const DynamicBlock kGood{{{'a', 1}, {'b', 2}, {256, 2}}, {1, 1}, FourBitsEach(16), {}, "abba"};

// Changes a copy of kGood, so each case differs from a passing block only by what its lambda sets.
DynamicBlock With(std::function<void(DynamicBlock&)> change) {
  DynamicBlock block = kGood;
  change(block);
  return block;
}

// Repeatable text: the number goes 0, 7, 14 and so on, and the lines repeat after 1000 of them.
// The last line is cut to give exactly size bytes.
std::string Text(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line)
    text += "ligne " + std::to_string(line * 7 % 1000) + " du journal\n";
  text.resize(size);
  return text;
}

// The 96 bytes 0,0, 0,1 ... 0,47 at level 12, as libdeflate 1.14 wrote them:
// one dynamic block whose distance code is empty.
const std::string kLibdeflate114Stream(
    "\x05\xc0\x83\x11\xc3\x00\x00\x00\xc0\xaf\x6d\xbb\xb1\x93\xfd\xb7\xcb\x61\x60\x68\x64\x6c"
    "\x62\x6a\x66\x6e\x61\x69\x65\x6d\x63\x6b\x67\xef\xe0\xe8\xe4\xec\xe2\xea\xe6\xee\xe1\xe9"
    "\xe5\xed\xe3\xeb\xe7\x2f\x10\x8a\xc4\x12\xa9\x4c\xae\x50\xaa\xd4\x1a\xad\xae\x07",
    64);

std::string BytePairs(int count) {
  std::string input;
  // The zero is passed as a char in a list, since a string literal would be taken to end at it.
  for (int i = 0; i < count; ++i) input += {'\0', static_cast<char>(i)};
  return input;
}

TEST(DeflateCodeCheck, CraftedBlocksPassOrFailWithTheFaultNamed) {
  struct Case {
    std::string what;
    std::string stream;
    std::string fault;  // empty: the stream passes
  };
  BitWriter later;  // a stored block, then a faulty dynamic block
  // Final bit 0 and type 0. A stored block's length starts on a byte boundary, hence ToByte, and
  // is followed by its complement, 0xFFFE for 1. With the one data byte this makes 8 + 16 + 16 + 8
  // = 48 bits, where the second block starts.
  later.Put(0, 3);
  later.ToByte();
  later.Put(1, 16);
  later.Put(0xFFFE, 16);
  later.Put('x', 8);
  const uint64_t second_block_bit = later.bits();
  PutDynamic(later, With([](DynamicBlock& b) { b.distance_lengths = {0}; }), true);

  // Faults are compared as whole strings, so rewording a message in the walker breaks these cases.
  // Kraft sums are out of 2^15 = 32768 for the literal and distance codes and out of 2^7 = 128 for
  // the code-length code.
  const Case cases[] = {
      {"complete codes", Dynamic(kGood), ""},
      {"empty distance code", Dynamic(With([](DynamicBlock& b) { b.distance_lengths = {0}; })),
       "block 0 at bit 0: dynamic block header: distance code has fewer than two codewords "
       "(0 codewords, Kraft sum 0/32768)"},
      {"one distance codeword", Dynamic(With([](DynamicBlock& b) { b.distance_lengths = {1}; })),
       "block 0 at bit 0: dynamic block header: distance code has fewer than two codewords "
       "(1 codewords, Kraft sum 16384/32768)"},
      {"incomplete distance code", Dynamic(With([](DynamicBlock& b) {
         // One codeword of 1 bit and one of 2 weigh 16384 + 8192 = 24576, a quarter short of
         // whole.
         b.distance_lengths = {1, 2};
       })),
       "block 0 at bit 0: dynamic block header: distance code is incomplete "
       "(2 codewords, Kraft sum 24576/32768)"},
      {"only the end code", Dynamic(With([](DynamicBlock& b) {
         b.literal_lengths = {{256, 1}};
         b.literals = "";
       })),
       "block 0 at bit 0: dynamic block header: literal/length code has fewer than two codewords "
       "(1 codewords, Kraft sum 16384/32768)"},
      {"incomplete literal/length code", Dynamic(With([](DynamicBlock& b) {
         // The end code grows from 2 bits to 3, so the sum is 16384 + 8192 + 4096 = 28672.
         b.literal_lengths = {{'a', 1}, {'b', 2}, {256, 3}};
       })),
       "block 0 at bit 0: dynamic block header: literal/length code is incomplete "
       "(3 codewords, Kraft sum 28672/32768)"},
      {"over-subscribed literal/length code", Dynamic(With([](DynamicBlock& b) {
         b.literal_lengths = {{'a', 1}, {'b', 1}, {256, 1}};
       })),
       "block 0 at bit 0: dynamic block header: literal/length code is over-subscribed "
       "(3 codewords, Kraft sum 49152/32768)"},
      {"no end code", Dynamic(With([](DynamicBlock& b) {
         // Two 1-bit codewords fill the code exactly, so neither the count nor the Kraft sum can
         // object and only the test for symbol 256 can catch this block.
         b.literal_lengths = {{'a', 1}, {'b', 1}};
       })),
       "block 0 at bit 0: dynamic block header: no end-of-block code"},
      {"incomplete code-length code",
       Dynamic(With([](DynamicBlock& b) { b.length_code = FourBitsEach(15); })),
       "block 0 at bit 0: dynamic block header: code-length code is incomplete "
       "(15 codewords, Kraft sum 120/128)"},
      {"over-subscribed code-length code",
       Dynamic(With([](DynamicBlock& b) { b.length_code = FourBitsEach(17); })),
       "block 0 at bit 0: dynamic block header: code-length code is over-subscribed "
       "(17 codewords, Kraft sum 136/128)"},
      {"repeat before any length", Dynamic(With([](DynamicBlock& b) {
         b.length_code = FourBitsEach(15);
         // Symbol 16 takes the place of 15, which keeps 16 codewords and so a complete code. The
         // lengths in kGood are at most 2, so none of them needs symbol 15.
         b.length_code[16] = 4;
         b.length_symbols = {16};
       })),
       "block 0 at bit 0: dynamic block header: a repeat of the previous length comes first"},
      {"fault in the second block", later.bytes(),
       "block 1 at bit " + std::to_string(second_block_bit) +
           ": dynamic block header: distance code has fewer than two codewords "
           "(0 codewords, Kraft sum 0/32768)"},
      {"reserved block type", std::string("\x07", 1), "block 0 at bit 0: reserved block type 3"},
  };
  for (const Case& c : cases) {
    std::string error;
    DeflateBlockCounts counts;
    // error is compared for passing streams too: a pass must leave it empty.
    EXPECT_EQ(CheckDeflateCodes(c.stream, error, &counts), c.fault.empty()) << c.what;
    EXPECT_EQ(error, c.fault) << c.what;
  }
  // The crafted complete block is one a reader takes for what it says.
  std::string inflated;
  ASSERT_TRUE(InflateRaw(Dynamic(kGood), inflated));
  EXPECT_EQ(inflated, "abba");
}

// What zlib and libdeflate write for ordinary data passes, block by block,
// whatever the type of its blocks.
TEST(DeflateCodeCheck, OrdinaryStreamsOfEveryBlockTypePass) {
  struct Case {
    std::string what;
    std::string stream;
    std::string input;
    bool stored, fixed, dynamic;  // the block types expected
  };
  // Well over the 65536 bytes the walker takes from inflate per round, so the byte count has to
  // add up over several rounds.
  const std::string text = Text(300000);
  const Case cases[] = {
      {"zlib 9, many dynamic blocks", DeflateRaw(text, 9), text, false, false, true},
      {"stored blocks", DeflateRaw(text, 0), text, true, false, false},
      {"one fixed block", DeflateRaw("abc", 9), "abc", false, true, false},
      {"empty fixed block", std::string("\x03\x00", 2), "", false, true, false},
      {"empty stored block", std::string("\x01\x00\x00\xff\xff", 5), "", true, false, false},
  };
  for (const Case& c : cases) {
    std::string error;
    DeflateBlockCounts counts;
    EXPECT_TRUE(CheckDeflateCodes(c.stream, error, &counts)) << c.what << ": " << error;
    // Compared as booleans, so a block type that is not expected fails the case as surely as a
    // missing one; the number of blocks is left open.
    EXPECT_EQ(counts.stored > 0, c.stored) << c.what;
    EXPECT_EQ(counts.fixed > 0, c.fixed) << c.what;
    EXPECT_EQ(counts.dynamic > 0, c.dynamic) << c.what;
    EXPECT_EQ(counts.inflated_bytes, c.input.size()) << c.what;
  }
}

TEST(DeflateCodeCheck, TruncatedOrOverlongStreamsFail) {
  const std::string good = DeflateRaw(Text(5000), 9);
  struct Case {
    std::string what;
    std::string stream;
    std::string fault;
  };
  // The single byte 0x04 holds final bit 0, type 2 and five bits of literal count, so the header
  // ends before its distance count. The extra byte is refused although the deflate data before it
  // is whole.
  const Case cases[] = {
      {"nothing", "", "block 0 at bit 0: the stream ends inside the block header"},
      {"dynamic header cut after its first byte", std::string("\x04", 1),
       "block 0 at bit 0: the stream ends inside the block header"},
      {"header cut", good.substr(0, 20),
       "block 0 at bit 0: the stream ends inside the block header"},
      {"data cut", good.substr(0, good.size() - 3),
       "block 0 at bit 0: the stream ends inside the block"},
      {"a byte too many", good + "x", "1 bytes follow the end of the stream"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(CheckDeflateCodes(c.stream, error)) << c.what;
    EXPECT_EQ(error, c.fault) << c.what;
  }
}

// Fed a byte at a time, the walker finds what it finds on the whole stream:
// headers and boundaries that straddle what it was given are read whole.
TEST(DeflateCodeCheck, FeedingByteByByteGivesTheSameVerdict) {
  // Blocks follow each other without padding. The first takes 17 bits of fields, 57 of code-length
  // lengths, 259 * 4 = 1036 of lengths, 6 of literals and 2 for the end code, so the second starts
  // at bit 1118, six bits into byte 139.
  BitWriter two;
  PutDynamic(two, kGood, false);
  PutDynamic(two, With([](DynamicBlock& b) { b.distance_lengths = {1}; }), true);
  // The streams include one that passes, two with a faulty distance code and one cut short, so
  // every kind of verdict is compared.
  for (const std::string& stream : {DeflateRaw(Text(200000), 9), two.bytes(), kLibdeflate114Stream,
                                    DeflateRaw(Text(200000), 9).substr(0, 5000)}) {
    std::string whole_error;
    const bool whole = CheckDeflateCodes(stream, whole_error);
    DeflateCodeCheck check;
    std::string error;
    bool ok = true;
    // Every call trims the buffer, and a dynamic header is tried again at each new byte until it
    // is complete. Since the error text carries the block index and bit offset, comparing it also
    // checks that the offsets survive the trimming. Feeding stops at the first failure, as the
    // class requires.
    for (size_t i = 0; ok && i < stream.size(); ++i)
      ok = check.Feed({reinterpret_cast<const uint8_t*>(stream.data()) + i, 1}, error);
    ok = ok && check.Finish(error);
    EXPECT_EQ(ok, whole);
    EXPECT_EQ(error, whole_error);
  }
}

// The fault only strict readers see: zlib inflates this stream of
// libdeflate 1.14 to its bytes, the walker refuses it.
TEST(DeflateCodeCheck, RefusesTheEmptyDistanceCodeOfLibdeflate114) {
  // Inflating first shows that the bytes form a readable stream, so the refusal below comes from
  // the stricter rule and not from a damaged constant.
  std::string inflated;
  ASSERT_TRUE(InflateRaw(kLibdeflate114Stream, inflated));
  EXPECT_EQ(inflated, BytePairs(48));
  std::string error;
  EXPECT_FALSE(CheckDeflateCodes(kLibdeflate114Stream, error));
  EXPECT_EQ(error,
            "block 0 at bit 0: dynamic block header: distance code has fewer than two codewords "
            "(0 codewords, Kraft sum 0/32768)");
}

}  // namespace
}  // namespace coffrelis::testing_support
