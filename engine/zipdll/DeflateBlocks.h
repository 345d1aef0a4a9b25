// Where the blocks of a raw deflate stream lie. libdeflate's inflater proves
// what a stream gives but tells nothing of its blocks; joining pieces needs
// the bit where the last block starts and the bit where the stream ends, so
// the blocks are walked here: headers read, codes built, every symbol
// decoded and skipped, nothing written out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace coffrelis {

// Counted in bits from the stream's first byte (bit 0 is the low bit of
// byte 0, as deflate packs them).
struct StreamShape {
  uint64_t last_block_bit = 0;  // the final bit of the last block's header
  uint64_t end_bit = 0;         // just past the last block's end
};

// Walks stream up to its block with the final bit set. False, with the
// reason in error, when the stream is not made of valid blocks up to there.
// Whether the symbols give the right bytes is for an inflater to prove.
bool WalkDeflateBlocks(std::string_view stream, StreamShape& shape, std::string& error);

}  // namespace coffrelis
