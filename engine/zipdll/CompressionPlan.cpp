#include "CompressionPlan.h"

#include <algorithm>

#include "DeflateJoin.h"
#include "Deflater.h"

namespace coffrelis {

namespace {

// Chunk sizes the budget leaves are rounded down to this.
constexpr uint64_t kChunkGrain = uint64_t{64} << 10;

// Chunk-sized buffers of a plan: scratch per thread, input and compressed
// copy per chunk in flight, and the chunk being filled.
uint64_t ChunkBuffers(unsigned threads, unsigned in_flight) {
  return uint64_t{threads} + 2 * uint64_t{in_flight} + 1;
}

// What does not grow with the chunks: the compressors, and the history kept
// before each scratch, each input in flight and the chunk being filled.
uint64_t FixedMemory(unsigned threads, unsigned in_flight) {
  return kFixedMemory + uint64_t{threads} * kThreadMemory +
         (uint64_t{threads} + in_flight + 1) * kDeflateWindow;
}

}  // namespace

uint64_t PlannedMemory(const CompressionPlan& plan) {
  return FixedMemory(plan.threads, plan.chunks_in_flight) +
         ChunkBuffers(plan.threads, plan.chunks_in_flight) * plan.chunk_size;
}

CompressionPlan PlanCompression(uint64_t file_size, unsigned cores) {
  const unsigned most = std::max(1u, cores);
  for (unsigned threads = most; threads > 1; --threads) {
    const size_t chunk = ChunkSizeFor(file_size, threads);
    // A file of fewer chunks than threads keeps the rest idle: fewer threads do.
    if ((file_size + chunk - 1) / chunk < threads) continue;
    for (const unsigned in_flight : {threads + 1, threads}) {
      CompressionPlan plan{threads, chunk, in_flight};
      if (PlannedMemory(plan) <= kMemoryBudget) return plan;
    }
    // Smaller chunks, one in flight per thread, as far as the smallest size.
    const uint64_t fixed = FixedMemory(threads, threads);
    if (fixed >= kMemoryBudget) continue;
    const uint64_t room = (kMemoryBudget - fixed) / ChunkBuffers(threads, threads);
    const uint64_t smaller = room / kChunkGrain * kChunkGrain;
    if (smaller >= kDefaultChunkSize) return {threads, static_cast<size_t>(smaller), threads};
  }
  // One thread: a file of one chunk is compressed on the caller's thread.
  return {1, ChunkSizeFor(file_size, 1), 2};
}

}  // namespace coffrelis
