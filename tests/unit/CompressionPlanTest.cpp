// The memory budget rule: threads, chunk size and chunks in flight for any
// file on any number of cores.
#include <gtest/gtest.h>

#include "CompressionPlan.h"
#include "DeflateJoin.h"
#include "Deflater.h"

namespace coffrelis {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

TEST(CompressionPlan, ThreadsAndChunksFromTheBudgetForEveryMachineAndFile) {
  struct Case {
    unsigned cores;
    uint64_t size;
    unsigned threads;
    uint64_t chunk;
    unsigned in_flight;
  };
  // 4 MiB is one chunk, 20 MiB a few; 256 MiB and more need the largest
  // chunks on 1 core, nearly as large on 2, smaller ones beyond, and never
  // more than four threads: each costs a compressor and its chunk buffers.
  const Case cases[] = {
      {1, 0, 1, 4 * kMiB, 2},
      {1, 1, 1, 4 * kMiB, 2},
      {1, 4 * kMiB, 1, 4 * kMiB, 2},
      {1, 20 * kMiB, 1, 10 * kMiB, 2},
      {1, 256 * kMiB, 1, 12 * kMiB, 2},
      {1, 4 * kGiB, 1, 12 * kMiB, 2},
      {1, kTiB, 1, 12 * kMiB, 2},

      {2, 0, 1, 4 * kMiB, 2},
      {2, 1, 1, 4 * kMiB, 2},
      {2, 4 * kMiB, 1, 4 * kMiB, 2},
      {2, 20 * kMiB, 2, 5 * kMiB, 3},
      {2, 256 * kMiB, 2, 12224 * 1024, 2},
      {2, 4 * kGiB, 2, 12224 * 1024, 2},
      {2, kTiB, 2, 12224 * 1024, 2},

      {4, 0, 1, 4 * kMiB, 2},
      {4, 1, 1, 4 * kMiB, 2},
      {4, 4 * kMiB, 1, 4 * kMiB, 2},
      {4, 20 * kMiB, 4, 4 * kMiB, 4},
      {4, 256 * kMiB, 4, 4352 * 1024, 4},
      {4, 4 * kGiB, 4, 4352 * 1024, 4},
      {4, kTiB, 4, 4352 * 1024, 4},
  };
  for (const Case& c : cases) {
    const CompressionPlan plan = PlanCompression(c.size, c.cores);
    EXPECT_EQ(plan.threads, c.threads) << c.size << " bytes on " << c.cores << " cores";
    EXPECT_EQ(plan.chunk_size, c.chunk) << c.size << " bytes on " << c.cores << " cores";
    EXPECT_EQ(plan.chunks_in_flight, c.in_flight) << c.size << " bytes on " << c.cores << " cores";
  }
  // From 16 cores on, the budget alone sets the plan.
  for (const unsigned cores : {16u, 64u, 128u}) {
    for (const uint64_t size : {uint64_t{0}, uint64_t{1}, 4 * kMiB}) {
      const CompressionPlan plan = PlanCompression(size, cores);
      EXPECT_EQ(plan.threads, 1u) << size << " bytes on " << cores << " cores";
      EXPECT_EQ(plan.chunk_size, kDefaultChunkSize) << size << " bytes on " << cores << " cores";
    }
    const CompressionPlan few = PlanCompression(20 * kMiB, cores);
    EXPECT_EQ(few.threads, 4u) << cores;
    EXPECT_EQ(few.chunk_size, 4 * kMiB) << cores;
    EXPECT_EQ(few.chunks_in_flight, 4u) << cores;
    for (const uint64_t size : {256 * kMiB, 4 * kGiB, kTiB}) {
      const CompressionPlan plan = PlanCompression(size, cores);
      EXPECT_EQ(plan.threads, 4u) << size << " bytes on " << cores << " cores";
      EXPECT_EQ(plan.chunk_size, 4352 * 1024) << size << " bytes on " << cores << " cores";
      EXPECT_EQ(plan.chunks_in_flight, 4u) << size << " bytes on " << cores << " cores";
    }
  }
}

// Every buffer that holds a chunk's bytes also holds the 32 KiB before them,
// its history: the scratch of each thread, the input of each chunk in
// flight and the chunk being filled; the compressed copies hold none.
TEST(CompressionPlan, HistoryIsCountedBeforeEveryScratchAndInput) {
  struct Case {
    CompressionPlan plan;
    uint64_t chunk_buffers;
    uint64_t histories;
  };
  const Case cases[] = {
      {{1, 4 * kMiB, 2}, 1 + 2 * 2 + 1, 1 + 2 + 1},
      {{2, 12 * kMiB, 2}, 2 + 2 * 2 + 1, 2 + 2 + 1},
      {{5, 4224 * 1024, 5}, 5 + 2 * 5 + 1, 5 + 5 + 1},
  };
  for (const Case& c : cases) {
    const uint64_t compressors = kFixedMemory + c.plan.threads * kThreadMemory;
    EXPECT_EQ(PlannedMemory(c.plan),
              compressors + c.chunk_buffers * c.plan.chunk_size + c.histories * kDeflateWindow)
        << c.plan.threads << " threads";
  }
}

// Whatever the machine and the file: within the budget, never more threads
// than cores or than chunks, and chunks never below the default size.
TEST(CompressionPlan, EveryPlanFitsTheBudget) {
  for (unsigned cores = 0; cores <= 256; ++cores) {
    for (const uint64_t size : {uint64_t{0}, uint64_t{1}, 4 * kMiB - 1, 4 * kMiB + 1, 9 * kMiB,
                                20 * kMiB, 100 * kMiB, 256 * kMiB, 4 * kGiB, kTiB}) {
      const CompressionPlan plan = PlanCompression(size, cores);
      EXPECT_LE(PlannedMemory(plan), kMemoryBudget) << size << " bytes on " << cores << " cores";
      EXPECT_GE(plan.threads, 1u);
      EXPECT_LE(plan.threads, std::max(cores, 1u)) << size << " bytes on " << cores << " cores";
      EXPECT_GE(plan.chunk_size, kDefaultChunkSize) << size << " bytes on " << cores << " cores";
      EXPECT_LE(plan.chunk_size, kLargestChunkSize) << size << " bytes on " << cores << " cores";
      EXPECT_GE(plan.chunks_in_flight, plan.threads);
      if (plan.threads > 1) {
        EXPECT_GE((size + plan.chunk_size - 1) / plan.chunk_size, plan.threads)
            << size << " bytes on " << cores << " cores";
      }
    }
  }
}

}  // namespace
}  // namespace coffrelis
