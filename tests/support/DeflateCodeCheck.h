// A strict check of the Huffman codes in a raw deflate stream.
//
// RFC 1951 lets a dynamic block carry an incomplete code: an empty distance
// code, a single codeword, lengths whose Kraft sum is below one. zlib and most
// unzippers accept them; some inflaters (the Windows shell's zip folder among
// them) refuse the whole archive. This walker finds every block of a stream
// and fails on such a code, saying which block, at which bit, and what is
// wrong, so that what we write is held to the strictest reader's rules.
//
// zlib finds the block boundaries (inflate with Z_BLOCK) and proves that the
// stream is whole; the header of each dynamic block is read here, since no
// library reports the code lengths it read.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace coffrelis::testing_support {

struct DeflateBlockCounts {
  uint64_t stored = 0;
  uint64_t fixed = 0;
  uint64_t dynamic = 0;
  uint64_t inflated_bytes = 0;  // what the whole stream gives
};

// Walks one raw deflate stream fed piece by piece, in memory bounded by the
// largest piece: the stream must be exactly one whole stream, every dynamic
// block's codes complete.
class DeflateCodeCheck {
 public:
  DeflateCodeCheck();
  ~DeflateCodeCheck();
  DeflateCodeCheck(const DeflateCodeCheck&) = delete;
  DeflateCodeCheck& operator=(const DeflateCodeCheck&) = delete;

  // False, with the block, its bit offset and the fault in error, as soon as
  // a fault is found; nothing more is to be fed then.
  bool Feed(std::span<const uint8_t> bytes, std::string& error);
  // The stream ends here: false when it is truncated or followed by more bytes.
  bool Finish(std::string& error);

  const DeflateBlockCounts& counts() const { return counts_; }

 private:
  bool Run(bool at_end, std::string& error);
  bool CheckHeaderAt(bool at_end, bool& waiting, std::string& error);
  std::string Where() const;

  z_stream z_{};
  bool z_ok_ = false;
  bool ended_ = false;
  std::vector<uint8_t> bytes_;  // fed bytes from the absolute offset bytes_start_ on
  uint64_t bytes_start_ = 0;
  uint64_t fed_ = 0;
  uint64_t block_ = 0;      // index of the block being read
  uint64_t block_bit_ = 0;  // where its header starts, in bits from the stream's start
  bool header_pending_ = true;
  DeflateBlockCounts counts_;
};

// The whole stream at once.
bool CheckDeflateCodes(std::string_view stream, std::string& error,
                       DeflateBlockCounts* counts = nullptr);

}  // namespace coffrelis::testing_support
