/*
 * Pairs zlib's inflate with a small header reader that works on the same buffered bytes. Feed
 * appends to the buffer and Finish adds nothing; both go through Run, which checks the header at
 * the current block's first bit, then lets inflate go on to the next block boundary, where the
 * following header falls due. Offsets count from the stream's start, and the buffer's own start
 * offset turns them into indexes. When input runs out inside a header or a block, Run returns and
 * the next call resumes there; only Finish turns that shortage into an error.
 */
#include "DeflateCodeCheck.h"

#include <algorithm>
#include <array>
#include <climits>

namespace coffrelis::testing_support {

namespace {

constexpr unsigned kMaxCodeBits = 15;  // literal/length and distance codes
constexpr unsigned kMaxLengthCodeBits = 7;

// Reads bits as deflate packs them: from the low bit of each byte up.
class BitReader {
 public:
  BitReader(std::span<const uint8_t> bytes, uint64_t first_bit) : bytes_(bytes), at_(first_bit) {}
  // False when the bytes end first.
  bool Read(unsigned count, unsigned& value) {
    value = 0;
    for (unsigned i = 0; i < count; ++i, ++at_) {
      if (at_ / 8 >= bytes_.size()) return false;
      value |= static_cast<unsigned>((bytes_[at_ / 8] >> (at_ % 8)) & 1) << i;
    }
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t at_;
};

// A canonical Huffman code given by its code lengths (0: symbol not coded).
class Code {
 public:
  // A counting sort: next[n] is the place in symbols_ of the first symbol of length n, so symbols
  // end up ordered by length, then by number, as canonical codewords are. Lengths 1, 2, 2 for
  // symbols 97, 98, 256 give next[1] = 0 and next[2] = 1. No length may exceed max_bits, since
  // next has no place for it.
  Code(std::span<const uint8_t> lengths, unsigned max_bits) : max_bits_(max_bits) {
    for (const uint8_t length : lengths) ++count_[length];
    // Uncoded symbols must not count, or next[1] would start after them.
    count_[0] = 0;
    std::array<unsigned, 16> next{};
    for (unsigned bits = 1; bits <= max_bits_; ++bits)
      next[bits] = next[bits - 1] + count_[bits - 1];
    symbols_.resize(lengths.size());
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      if (lengths[symbol] != 0) symbols_[next[lengths[symbol]]++] = static_cast<unsigned>(symbol);
    }
  }

  unsigned codewords() const {
    unsigned total = 0;
    for (unsigned bits = 1; bits <= max_bits_; ++bits) total += count_[bits];
    return total;
  }
  // The Kraft sum in units of 2^-max_bits: complete codes give exactly 2^max_bits.
  uint64_t kraft() const {
    // A codeword of n bits weighs 2^(max_bits - n): in a 7-bit code, one of length 4 adds 1 << 3 =
    // 8 of the 128 units.
    uint64_t sum = 0;
    for (unsigned bits = 1; bits <= max_bits_; ++bits)
      sum += uint64_t{count_[bits]} << (max_bits_ - bits);
    return sum;
  }
  // Empty when the code is whole and has two codewords or more.
  std::string Fault(const std::string& name) const {
    const uint64_t whole = uint64_t{1} << max_bits_;
    const std::string shape = " (" + std::to_string(codewords()) + " codewords, Kraft sum " +
                              std::to_string(kraft()) + "/" + std::to_string(whole) + ")";
    // The count is tested first, so a lone codeword is reported as too few and not as incomplete,
    // though its sum is short as well.
    if (codewords() < 2) return name + " has fewer than two codewords" + shape;
    if (kraft() < whole) return name + " is incomplete" + shape;
    if (kraft() > whole) return name + " is over-subscribed" + shape;
    return {};
  }

  // Decodes one symbol of a complete code; false when the bits run out.
  bool Decode(BitReader& in, unsigned& symbol) const {
    // first is the lowest codeword of the current length and index the place of its symbol in
    // symbols_. With lengths 1, 2, 2 and the bits 1, 0: code 1 is not below count 1, so index
    // becomes 1 and first (0 + 1) << 1 = 2; then code is 2, 2 - 2 = 0 is below 2, and the answer
    // is symbols_[1]. code never falls below first, so the unsigned difference cannot wrap.
    unsigned code = 0, first = 0, index = 0;
    for (unsigned bits = 1; bits <= max_bits_; ++bits) {
      unsigned bit;
      if (!in.Read(1, bit)) return false;
      code |= bit;
      if (code - first < count_[bits]) {
        symbol = symbols_[index + code - first];
        return true;
      }
      index += count_[bits];
      first = (first + count_[bits]) << 1;
      code <<= 1;
    }
    return false;  // not reached for a complete code
  }

 private:
  unsigned max_bits_;
  std::array<unsigned, 16> count_{};
  std::vector<unsigned> symbols_;
};

// kNeedMore is no verdict: the same header is read again from its first bit once more bytes are
// there.
enum class HeaderResult { kGood, kFault, kNeedMore };

// Reads one block header from its first bit (the final bit) and, for a
// dynamic block, the three codes it defines.
HeaderResult ReadHeader(std::span<const uint8_t> bytes, uint64_t first_bit, unsigned& type,
                        std::string& fault) {
  BitReader in(bytes, first_bit);
  unsigned final_bit, hlit, hdist, hclen;
  if (!in.Read(1, final_bit) || !in.Read(2, type)) return HeaderResult::kNeedMore;
  if (type == 3) {
    fault = "reserved block type 3";
    return HeaderResult::kFault;
  }
  if (type != 2) return HeaderResult::kGood;
  if (!in.Read(5, hlit) || !in.Read(5, hdist) || !in.Read(4, hclen)) return HeaderResult::kNeedMore;
  // The fields hold the counts less these bases, so five bits can reach 288 and 32, past the
  // limits tested next.
  hlit += 257;
  hdist += 1;
  hclen += 4;
  if (hlit > 286 || hdist > 30) {
    fault = "dynamic block header: " + std::to_string(hlit) + " literal/length and " +
            std::to_string(hdist) + " distance codes (at most 286 and 30)";
    return HeaderResult::kFault;
  }

  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, 19> length_code_lengths{};
  for (unsigned i = 0; i < hclen; ++i) {
    unsigned length;
    if (!in.Read(3, length)) return HeaderResult::kNeedMore;
    length_code_lengths[kOrder[i]] = static_cast<uint8_t>(length);
  }
  // This code is checked before it decodes anything: Decode on a complete code fails only when the
  // bits run out, which is what lets the loop below answer kNeedMore.
  const Code length_code(length_code_lengths, kMaxLengthCodeBits);
  fault = length_code.Fault("code-length code");
  if (!fault.empty()) {
    fault = "dynamic block header: " + fault;
    return HeaderResult::kFault;
  }

  // Both sets of lengths are read as one sequence, because a run may start in the first and end in
  // the second.
  std::vector<uint8_t> lengths;
  lengths.reserve(hlit + hdist);
  while (lengths.size() < hlit + hdist) {
    unsigned symbol, extra;
    if (!length_code.Decode(in, symbol)) return HeaderResult::kNeedMore;
    if (symbol < 16) {
      lengths.push_back(static_cast<uint8_t>(symbol));
      continue;
    }
    uint8_t value = 0;
    size_t repeat;
    if (symbol == 16) {
      if (lengths.empty()) {
        fault = "dynamic block header: a repeat of the previous length comes first";
        return HeaderResult::kFault;
      }
      if (!in.Read(2, extra)) return HeaderResult::kNeedMore;
      value = lengths.back();
      repeat = 3 + extra;
    } else if (symbol == 17) {
      if (!in.Read(3, extra)) return HeaderResult::kNeedMore;
      repeat = 3 + extra;
    } else {
      if (!in.Read(7, extra)) return HeaderResult::kNeedMore;
      repeat = 11 + extra;
    }
    // Testing before the insert makes the sequence end at exactly hlit + hdist entries, which the
    // split below relies on. With 258 expected and 250 read, a run of 11 is refused.
    if (lengths.size() + repeat > hlit + hdist) {
      fault = "dynamic block header: a run of lengths goes past the last code";
      return HeaderResult::kFault;
    }
    lengths.insert(lengths.end(), repeat, value);
  }

  const std::span<const uint8_t> all(lengths);
  // Index 256 exists because hlit is at least 257.
  if (all[256] == 0) {
    fault = "dynamic block header: no end-of-block code";
    return HeaderResult::kFault;
  }
  fault = Code(all.first(hlit), kMaxCodeBits).Fault("literal/length code");
  if (fault.empty()) fault = Code(all.subspan(hlit), kMaxCodeBits).Fault("distance code");
  if (!fault.empty()) {
    fault = "dynamic block header: " + fault;
    return HeaderResult::kFault;
  }
  return HeaderResult::kGood;
}

}  // namespace

// Negative window bits select raw deflate, without a zlib header. z_ is declared before z_ok_, so
// it is zeroed before inflateInit2 reads its allocator fields.
DeflateCodeCheck::DeflateCodeCheck() : z_ok_(inflateInit2(&z_, -MAX_WBITS) == Z_OK) {}

DeflateCodeCheck::~DeflateCodeCheck() {
  if (z_ok_) inflateEnd(&z_);
}

std::string DeflateCodeCheck::Where() const {
  return "block " + std::to_string(block_) + " at bit " + std::to_string(block_bit_);
}

bool DeflateCodeCheck::Feed(std::span<const uint8_t> bytes, std::string& error) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  fed_ += bytes.size();
  return Run(false, error);
}

bool DeflateCodeCheck::Finish(std::string& error) { return Run(true, error); }

// Returns true with waiting set when the header is still short of bytes; its block is counted only
// once the header has been read whole, so retries do not count it twice.
bool DeflateCodeCheck::CheckHeaderAt(bool at_end, bool& waiting, std::string& error) {
  const std::span<const uint8_t> from_header =
      std::span<const uint8_t>(bytes_).subspan(static_cast<size_t>(block_bit_ / 8 - bytes_start_));
  unsigned type = 0;
  std::string fault;
  switch (ReadHeader(from_header, block_bit_ % 8, type, fault)) {
    case HeaderResult::kNeedMore:
      if (!at_end) {
        waiting = true;
        return true;
      }
      error = Where() + ": the stream ends inside the block header";
      return false;
    case HeaderResult::kFault:
      error = Where() + ": " + fault;
      return false;
    case HeaderResult::kGood:
      break;
  }
  ++(type == 0 ? counts_.stored : type == 1 ? counts_.fixed : counts_.dynamic);
  return true;
}

bool DeflateCodeCheck::Run(bool at_end, std::string& error) {
  if (!z_ok_) {
    error = "inflateInit2 failed";
    return false;
  }
  for (;;) {
    const size_t unread = static_cast<size_t>(fed_ - z_.total_in);
    if (ended_) {
      if (unread == 0) break;
      error = std::to_string(unread) + " bytes follow the end of the stream";
      return false;
    }
    if (header_pending_) {
      bool waiting = false;
      if (!CheckHeaderAt(at_end, waiting, error)) return false;
      if (waiting) break;
      header_pending_ = false;
    }
    // Set anew each round, since Feed may reallocate the buffer and the trimming below shifts it.
    z_.next_in = bytes_.data() + (z_.total_in - bytes_start_);
    z_.avail_in = static_cast<uInt>(std::min<size_t>(unread, UINT_MAX));
    // The output is only counted. Each round offers an empty sink, so Z_BUF_ERROR can only mean
    // missing input.
    std::array<uint8_t, 1 << 16> sink;
    z_.next_out = sink.data();
    z_.avail_out = static_cast<uInt>(sink.size());
    // Z_BLOCK stops after each block's end code; data_type then has bit 128
    // set, bit 64 when that block was the last, and in its low three bits
    // the bits of the last byte read that are still unused.
    const int rc = inflate(&z_, Z_BLOCK);
    counts_.inflated_bytes += sink.size() - z_.avail_out;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      continue;
    }
    if (rc == Z_BUF_ERROR) {  // no progress: every byte fed is read
      if (!at_end) break;
      error = Where() + ": the stream ends inside the block";
      return false;
    }
    if (rc != Z_OK) {
      error = Where() + ": zlib refuses it: " + (z_.msg ? z_.msg : std::to_string(rc));
      return false;
    }
    if ((z_.data_type & 128) != 0 && (z_.data_type & 64) == 0) {
      // Bits taken from the last byte but not yet used belong to the next header: 11 bytes read
      // with 5 bits unused put it at 88 - 5 = 83.
      const uint64_t here = uint64_t{z_.total_in} * 8 - static_cast<unsigned>(z_.data_type & 7);
      if (here != block_bit_) {
        ++block_;
        block_bit_ = here;
        header_pending_ = true;
      }
    }
  }
  // Keep only what is still to be read: the byte zlib is inside, and the
  // header not yet checked.
  uint64_t keep_from = z_.total_in == 0 ? 0 : z_.total_in - 1;
  if (header_pending_) keep_from = std::min(keep_from, block_bit_ / 8);
  keep_from = std::max(keep_from, bytes_start_);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(keep_from - bytes_start_));
  // Moved only after the erase, which needs the old start to work out its count.
  bytes_start_ = keep_from;
  return true;
}

bool CheckDeflateCodes(std::string_view stream, std::string& error, DeflateBlockCounts* counts) {
  DeflateCodeCheck check;
  constexpr size_t kPiece = 1 << 20;
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  bool ok = true;
  // An empty stream skips this loop, and Finish then reports the missing header. The counts are
  // handed over on failure too, covering what was read up to the fault.
  for (size_t at = 0; ok && at < stream.size(); at += kPiece) {
    ok = check.Feed({bytes + at, std::min(kPiece, stream.size() - at)}, error);
  }
  ok = ok && check.Finish(error);
  if (counts != nullptr) *counts = check.counts();
  return ok;
}

}  // namespace coffrelis::testing_support
