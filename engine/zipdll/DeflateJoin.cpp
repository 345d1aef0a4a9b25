#include "DeflateJoin.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "RawInflater.h"
#include "rules/ConsoleCharset.h"

namespace coffrelis {

namespace {

// Where the blocks of a raw deflate stream lie, counted in bits from its
// first byte (bit 0 is the low bit of byte 0, as deflate packs them).
struct StreamShape {
  uint64_t last_block_bit = 0;  // the final bit of the last block's header
  uint64_t end_bit = 0;         // just past the last block's end code
};

class Inflater {
 public:
  // Inflates stream, which must be one whole raw deflate stream and nothing
  // more, and compares what it gives with expected, a window at a time.
  bool Check(std::string_view stream, std::span<const uint8_t> expected, StreamShape& shape,
             std::string& error) {
    if (!raw_.ok()) return Fail("inflateInit2", error);
    z_stream& z = raw_.stream();
    if (stream.size() > UINT_MAX) return Fail("morceau trop grand", error);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    size_t compared = 0;
    bool last_block_ended = false;
    for (;;) {
      unsigned char window[1 << 16];
      z.next_out = window;
      z.avail_out = sizeof window;
      // Z_BLOCK stops after each block's end code; data_type then has bit
      // 128 set, bit 64 when that block was the last, and in its low three
      // bits the bits of the last byte read that are still unused.
      const int rc = inflate(&z, Z_BLOCK);
      const size_t produced = sizeof window - z.avail_out;
      if (produced > expected.size() - compared ||
          std::memcmp(window, expected.data() + compared, produced) != 0) {
        return Fail("le flux ne redonne pas les octets lus", error);
      }
      compared += produced;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) return Fail(z.msg ? z.msg : "flux incomplet", error);
      if ((z.data_type & 128) != 0 && !last_block_ended) {
        const uint64_t here = uint64_t{z.total_in} * 8 - (z.data_type & 7);
        if ((z.data_type & 64) != 0) {
          shape.end_bit = here;
          last_block_ended = true;
        } else {
          shape.last_block_bit = here;
        }
      }
    }
    if (!last_block_ended || compared != expected.size() || z.avail_in != 0 ||
        (shape.end_bit + 7) / 8 != stream.size()) {
      return Fail("le flux ne redonne pas les octets lus", error);
    }
    return true;
  }

 private:
  static bool Fail(const std::string& reason, std::string& error) {
    error = "v" E_ACUTE "rification : " + reason;
    return false;
  }
  RawInflater raw_;
};

}  // namespace

bool MakeJoinable(std::string& piece, std::span<const uint8_t> original, std::string& error) {
  StreamShape shape;
  if (!Inflater().Check(piece, original, shape, error)) return false;

  piece[shape.last_block_bit / 8] &= static_cast<char>(~(1u << (shape.last_block_bit % 8)));
  const unsigned used_bits = static_cast<unsigned>(shape.end_bit % 8);
  if (used_bits != 0) {
    // An empty stored block: three header bits, all zero, then zero bits to
    // the byte boundary, then its length 0 and the length's complement.
    char& last = piece.back();
    last = static_cast<char>(static_cast<unsigned char>(last) & ((1u << used_bits) - 1));
    if (used_bits + 3 > 8) piece.push_back('\0');
    piece.append("\x00\x00\xff\xff", 4);
  }

  // Prove the bytes that will be written: the changed piece, ended as the
  // whole stream will be, still gives back the original.
  piece.append(kFinalEmptyBlock);
  StreamShape joined;
  const bool proved = Inflater().Check(piece, original, joined, error);
  piece.resize(piece.size() - kFinalEmptyBlock.size());
  return proved;
}

std::string StoredBlocks(std::span<const uint8_t> original) {
  constexpr size_t kMaxStored = 65535;
  std::string blocks;
  blocks.reserve(original.size() + (original.size() / kMaxStored + 1) * 5);
  for (size_t at = 0; at < original.size(); at += kMaxStored) {
    const size_t length = std::min(kMaxStored, original.size() - at);
    const char header[5] = {0, static_cast<char>(length & 0xFF), static_cast<char>(length >> 8),
                            static_cast<char>(~length & 0xFF),
                            static_cast<char>((~length >> 8) & 0xFF)};
    blocks.append(header, sizeof header);
    blocks.append(reinterpret_cast<const char*>(original.data() + at), length);
  }
  return blocks;
}

}  // namespace coffrelis
