// Joining pieces compressed apart into one raw deflate stream.
//
// A piece compressed on its own is a complete deflate stream: its last block
// carries the "final" bit, and it may end in the middle of a byte. To put
// pieces one after another, as zlib's gzjoin example does, each piece's
// blocks are walked to find where its last block starts and where it ends
// (DeflateBlocks.h). The last block's final bit is then
// cleared, and an empty stored block closes the piece on a byte boundary, so
// the next piece can follow it byte for byte. One empty final block ends the
// whole stream.
//
// A piece may have been compressed with the bytes before it as its history
// (a preset dictionary): its matches then reach back into them, up to
// deflate's window, and it inflates only after them. In the joined stream
// they are the output of the pieces before it, so the stream is what one
// compressor with that window would have written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace coffrelis {

// An empty fixed-Huffman block with the final bit set: ends a stream.
inline constexpr std::string_view kFinalEmptyBlock{"\x03\x00", 2};

// Deflate's window: how far back a match may reach, and so the most history
// a piece can use.
inline constexpr size_t kDeflateWindow = size_t{32} << 10;

// Turns piece, one complete raw deflate stream, into a joinable piece: no
// final bit, ending on a byte boundary. Inflating the changed piece after
// history (the bytes its matches may reach back into; none for a piece
// compressed alone), ended as the whole stream will be, must give back
// original byte for byte; otherwise the result is false with the reason in
// error and piece is not to be used. room, when it holds at least history's
// and original's sizes, takes history and the inflated bytes; otherwise a
// buffer of that size is made.
bool MakeJoinable(std::string& piece, std::span<const uint8_t> original, std::string& error,
                  std::span<uint8_t> room = {}, std::span<const uint8_t> history = {});

// Proves stream, one complete raw deflate stream that is the whole of an
// entry's data: it must inflate to original byte for byte, and end where it
// ends. False with the reason in error otherwise. room as for MakeJoinable.
bool ProveWholeStream(std::string_view stream, std::span<const uint8_t> original,
                      std::string& error, std::span<uint8_t> room = {});

// original as joinable stored blocks: the form for bytes that do not shrink.
std::string StoredBlocks(std::span<const uint8_t> original);

}  // namespace coffrelis
