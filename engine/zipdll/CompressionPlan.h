// How many threads compress a file, in chunks of what size, so that the
// whole program stays within a fixed memory budget on a machine of any size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coffrelis {

inline constexpr uint64_t kMebibyte = uint64_t{1} << 20;

// Peak resident memory the program may reach, whatever the file and the
// number of cores.
inline constexpr uint64_t kMemoryBudget = 128 * kMebibyte;

// What compressing costs, measured on this engine (libdeflate's own
// allocation, and the peak RSS of the program on 256 MiB files):
// - the program and its libraries, the 1 MiB read buffer and the archive
//   writer, with room for the allocator's own overhead (the read-back check
//   takes up to a chunk in and a chunk and 32 KiB out, but only once the
//   compressor and its chunks are freed);
inline constexpr uint64_t kFixedMemory = 16 * kMebibyte;
// - per worker thread: libdeflate's level-12 compressor (13.8 MiB allocated
//   by our patched 1.23: the matches and the parse of 600000-byte segments,
//   and the running sums of its 256-byte cells) and the libdeflate inflaters
//   that prove each chunk (a few KiB; they inflate into the thread's scratch);
inline constexpr uint64_t kThreadMemory = 14 * kMebibyte;
// - per worker thread, one chunk of scratch for the compressed chunk, then
//   for the proof's inflated copy of it (so all of it is touched); per
//   chunk in flight, its input and its compressed copy, both up to a chunk
//   for bytes that barely shrink; and the chunk being filled;
// - before each scratch, each chunk's input and the chunk being filled, 32
//   KiB of history: the previous chunk's tail, its dictionary.
// The worst case is such bytes: 256 MiB of random bytes of 200 values (96 %
// of their size once compressed) peaked at 122 MiB on 2 threads with 12 MiB
// chunks (counted 124) and at 109 MiB on 4 threads with 4.9 MiB chunks
// (counted 127); the kernel's source tar at 97 and 100 MiB.
struct CompressionPlan {
  unsigned threads = 1;
  size_t chunk_size = 0;
  unsigned chunks_in_flight = 1;  // handed to the threads and not yet written
};

// The peak memory of a plan, by the costs above.
uint64_t PlannedMemory(const CompressionPlan& plan);

// The plan for a file of the given size on a machine where the process may
// use that many cores: as many threads as the cores, the chunks and the
// budget allow, chunks as ChunkSizeFor gives them unless the budget needs
// them smaller (never below kDefaultChunkSize), and one chunk in flight per
// thread and one more, so that no thread waits for work, when that fits.
CompressionPlan PlanCompression(uint64_t file_size, unsigned cores);

}  // namespace coffrelis
