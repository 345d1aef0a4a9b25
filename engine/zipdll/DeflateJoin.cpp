#include "DeflateJoin.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "DeflateBlocks.h"
#include "rules/ConsoleCharset.h"

namespace coffrelis {

namespace {

bool Fail(const std::string& reason, std::string& error) {
  error = "v" E_ACUTE "rification : " + reason;
  return false;
}

// Inflates stream, which must be one whole raw deflate stream and nothing
// more, after history into room and compares what it gives with expected.
bool GivesBack(std::string_view stream, std::span<const uint8_t> history,
               std::span<const uint8_t> expected, std::span<uint8_t> room, std::string& error) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!inflater) return Fail("m" E_ACUTE "moire insuffisante", error);
  std::copy(history.begin(), history.end(), room.begin());
  uint8_t* const output = room.data() + history.size();
  size_t read = 0;
  size_t produced = 0;
  const libdeflate_result result = libdeflate_deflate_decompress_with_prefix(
      inflater.get(), stream.data(), stream.size(), room.data(), history.size(), expected.size(),
      &read, &produced);
  if (result != LIBDEFLATE_SUCCESS || read != stream.size() || produced != expected.size() ||
      (produced != 0 && std::memcmp(output, expected.data(), produced) != 0)) {
    return Fail("le flux ne redonne pas les octets lus", error);
  }
  return true;
}

// room itself when it holds needed bytes, otherwise a buffer of that size
// made in own_room.
std::span<uint8_t> RoomOf(size_t needed, std::span<uint8_t> room,
                          std::unique_ptr<uint8_t[]>& own_room) {
  if (room.size() >= needed) return room;
  own_room = std::make_unique_for_overwrite<uint8_t[]>(needed);
  return {own_room.get(), needed};
}

}  // namespace

bool ProveWholeStream(std::string_view stream, std::span<const uint8_t> original,
                      std::string& error, std::span<uint8_t> room) {
  std::unique_ptr<uint8_t[]> own_room;
  return GivesBack(stream, {}, original, RoomOf(original.size(), room, own_room), error);
}

bool MakeJoinable(std::string& piece, std::span<const uint8_t> original, std::string& error,
                  std::span<uint8_t> room, std::span<const uint8_t> history) {
  std::unique_ptr<uint8_t[]> own_room;
  room = RoomOf(history.size() + original.size(), room, own_room);
  // Only the changed piece is inflated: that proves every byte written, and
  // a stream the walker misreads cannot pass it.
  StreamShape shape;
  std::string walk_error;
  if (!WalkDeflateBlocks(piece, shape, walk_error)) return Fail(walk_error, error);
  if ((shape.end_bit + 7) / 8 != piece.size()) {
    return Fail("le flux ne redonne pas les octets lus", error);
  }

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
  const bool proved = GivesBack(piece, history, original, room, error);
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
