#include "DeflateBlocks.h"

#include <array>
#include <span>

namespace coffrelis {

namespace {

class BitReader {
 public:
  explicit BitReader(std::string_view bytes) : bytes_(bytes) {}

  // The next count bits (at most 32), low bit first, without taking them;
  // zeros past the end.
  uint32_t Peek(unsigned count) const {
    uint64_t window = 0;
    const uint64_t first = position_ / 8;
    const uint64_t available = first < bytes_.size() ? bytes_.size() - first : 0;
    if (available >= 8) {
      // A fixed count of bytes: compilers make it one load.
      for (unsigned i = 0; i < 8; ++i)
        window |= uint64_t{static_cast<unsigned char>(bytes_[first + i])} << (8 * i);
    } else {
      for (uint64_t i = 0; i < available; ++i)
        window |= uint64_t{static_cast<unsigned char>(bytes_[first + i])} << (8 * i);
    }
    return static_cast<uint32_t>((window >> (position_ % 8)) & ((uint64_t{1} << count) - 1));
  }
  void Drop(unsigned count) { position_ += count; }
  uint32_t Take(unsigned count) {
    const uint32_t value = Peek(count);
    Drop(count);
    return value;
  }
  void SkipToByte() { position_ = (position_ + 7) / 8 * 8; }
  void SkipBytes(uint64_t count) { position_ += count * 8; }
  uint64_t position() const { return position_; }
  bool overrun() const { return position_ > uint64_t{bytes_.size()} * 8; }

 private:
  std::string_view bytes_;
  uint64_t position_ = 0;
};

constexpr unsigned kMaxCodeLength = 15;
// Codes this long or shorter, most of them, are read with one table look-up.
constexpr unsigned kFastBits = 9;

// A canonical Huffman code: per length, how many codes it has, and the
// symbols in code order; and, for the short codes, a table indexed by the
// next kFastBits bits giving the symbol and its length (0: a longer code).
struct Code {
  std::array<uint16_t, kMaxCodeLength + 1> count{};
  std::array<uint16_t, 288> symbol{};
  std::array<uint16_t, 1u << kFastBits> fast{};  // symbol << 4 | length
};

// False when the lengths ask for more codes than exist. An incomplete code
// is allowed, as inflaters allow it; a code read that it lacks fails.
bool BuildCode(std::span<const uint8_t> lengths, Code& code) {
  code = Code{};
  for (const uint8_t length : lengths) ++code.count[length];
  int left = 1;
  for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
    left = left * 2 - code.count[length];
    if (left < 0) return false;
  }
  std::array<uint16_t, kMaxCodeLength + 2> offset{};
  for (unsigned length = 1; length <= kMaxCodeLength; ++length)
    offset[length + 1] = static_cast<uint16_t>(offset[length] + code.count[length]);
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) code.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  // Canonical codes in order: each length's first code follows the last
  // code of the length before. Deflate sends a code's high bit first, so
  // the table is indexed by the code's bits reversed.
  unsigned next = 0;
  unsigned index = 0;
  for (unsigned length = 1; length <= kFastBits; ++length) {
    for (unsigned k = 0; k < code.count[length]; ++k, ++next, ++index) {
      unsigned reversed = 0;
      for (unsigned b = 0; b < length; ++b) reversed |= ((next >> b) & 1u) << (length - 1 - b);
      for (unsigned fill = reversed; fill < code.fast.size(); fill += 1u << length)
        code.fast[fill] = static_cast<uint16_t>(unsigned{code.symbol[index]} << 4 | length);
    }
    next <<= 1;
  }
  return true;
}

// The symbol read, or -1 when the bits are no code.
int Decode(BitReader& bits, const Code& code) {
  if (const uint16_t entry = code.fast[bits.Peek(kFastBits)]; entry != 0) {
    bits.Drop(entry & 15u);
    return entry >> 4;
  }
  int first = 0;
  int index = 0;
  int value = 0;
  for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
    value |= static_cast<int>(bits.Take(1));
    const int count = code.count[length];
    if (value - first < count) return code.symbol[static_cast<size_t>(index + value - first)];
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return -1;
}

constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                    4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                    9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Skips a compressed block's symbols up to its end code.
bool SkipSymbols(BitReader& bits, const Code& literals, const Code& distances) {
  for (;;) {
    const int symbol = Decode(bits, literals);
    if (symbol < 0 || bits.overrun()) return false;
    if (symbol < 256) continue;
    if (symbol == 256) return true;
    const auto length_slot = static_cast<size_t>(symbol - 257);
    if (length_slot >= kLengthExtra.size()) return false;
    bits.Take(kLengthExtra[length_slot]);
    const int distance = Decode(bits, distances);
    if (distance < 0 || static_cast<size_t>(distance) >= kDistanceExtra.size()) return false;
    bits.Take(kDistanceExtra[static_cast<size_t>(distance)]);
  }
}

bool FixedCodes(Code& literals, Code& distances) {
  std::array<uint8_t, 288> lengths{};
  for (size_t s = 0; s < lengths.size(); ++s)
    lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  std::array<uint8_t, 30> distance_lengths{};
  distance_lengths.fill(5);
  return BuildCode(lengths, literals) && BuildCode(distance_lengths, distances);
}

bool DynamicCodes(BitReader& bits, Code& literals, Code& distances) {
  static constexpr std::array<uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  const unsigned literal_count = bits.Take(5) + 257;
  const unsigned distance_count = bits.Take(5) + 1;
  const unsigned length_code_count = bits.Take(4) + 4;
  if (literal_count > 286 || distance_count > 30) return false;
  std::array<uint8_t, 19> length_lengths{};
  for (unsigned i = 0; i < length_code_count; ++i)
    length_lengths[kOrder[i]] = static_cast<uint8_t>(bits.Take(3));
  Code length_code;
  if (!BuildCode(length_lengths, length_code)) return false;
  std::array<uint8_t, 286 + 30> lengths{};
  for (unsigned at = 0; at < literal_count + distance_count;) {
    const int symbol = Decode(bits, length_code);
    if (symbol < 0 || bits.overrun()) return false;
    if (symbol < 16) {
      lengths[at++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t repeated = 0;
    unsigned times = 0;
    if (symbol == 16) {
      if (at == 0) return false;
      repeated = lengths[at - 1];
      times = 3 + bits.Take(2);
    } else {
      times = symbol == 17 ? 3 + bits.Take(3) : 11 + bits.Take(7);
    }
    if (at + times > literal_count + distance_count) return false;
    while (times-- > 0) lengths[at++] = repeated;
  }
  if (lengths[256] == 0) return false;  // no end code: the block could never end
  const std::span<const uint8_t> all(lengths.data(), literal_count + distance_count);
  return BuildCode(all.first(literal_count), literals) &&
         BuildCode(all.subspan(literal_count), distances);
}

}  // namespace

bool WalkDeflateBlocks(std::string_view stream, StreamShape& shape, std::string& error) {
  BitReader bits(stream);
  Code literals;
  Code distances;
  for (;;) {
    const uint64_t header = bits.position();
    const bool last = bits.Take(1) != 0;
    const uint32_t type = bits.Take(2);
    bool ok = false;
    if (type == 0) {
      bits.SkipToByte();
      const uint32_t length = bits.Take(16);
      ok = (bits.Take(16) ^ 0xFFFFu) == length;
      bits.SkipBytes(length);
    } else if (type == 1) {
      ok = FixedCodes(literals, distances) && SkipSymbols(bits, literals, distances);
    } else if (type == 2) {
      ok = DynamicCodes(bits, literals, distances) && SkipSymbols(bits, literals, distances);
    }
    if (!ok || bits.overrun()) {
      error = "bloc invalide au bit " + std::to_string(header);
      return false;
    }
    if (last) {
      shape.last_block_bit = header;
      shape.end_bit = bits.position();
      return true;
    }
  }
}

}  // namespace coffrelis
