// Memory running out inside the engine, made to happen by a replaced
// operator new: whatever allocation fails, on the caller's thread or on a
// worker, the engine neither ends the process nor hangs; ZipDllExec reports
// it, adds nothing and leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "DeflateJoin.h"
#include "Deflater.h"
#include "TempFolder.h"
#include "ZipDllApi.h"

namespace {

// Which allocation fails: the n-th from now (on any thread), or every one of
// a given size made off the test's own thread. Both 0: none.
std::atomic<long> fail_countdown{0};
std::atomic<size_t> fail_size_off_main{0};
std::atomic<bool> fail_size_once{false};
std::atomic<bool> failed{false};
std::thread::id main_thread;

bool FailsNow(size_t size) {
  if (fail_countdown.load() > 0 && fail_countdown.fetch_sub(1) == 1) return true;
  const size_t size_to_fail = fail_size_off_main.load();
  if (size_to_fail == 0 || size != size_to_fail || std::this_thread::get_id() == main_thread)
    return false;
  if (fail_size_once.load()) fail_size_off_main = 0;
  return true;
}

void* Allocate(size_t size) {
  if (FailsNow(size)) {
    failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form that the replaced deletes may meet is replaced too: with a
// sanitizer, the run time's own nothrow forms would otherwise allocate what
// these deletes free (std::stable_sort's temporary buffer, for one).
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace coffrelis {
namespace {

using testing_support::TempFolder;

constexpr size_t kChunk = 64 << 10;

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override { main_thread = std::this_thread::get_id(); }
  void TearDown() override {
    fail_countdown = 0;
    fail_size_off_main = 0;
    failed = false;
  }
};

TEST_F(AllocationFailure, AWorkerThatRunsOutOfMemoryFailsTheStreamWithoutHanging) {
  struct Case {
    const char* what;
    unsigned threads;
    bool once;
  };
  const Case cases[] = {
      {"the one worker", 1, true},
      {"one worker of three, the others work", 3, true},
      {"every worker of three", 3, false},
  };
  const std::string input(10 * kChunk, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeflateSettings settings;
    settings.chunk_size = kChunk;
    settings.threads = c.threads;
    std::string error;
    auto deflater = MakeDeflater(settings, error);
    ASSERT_NE(deflater, nullptr);
    // A worker's scratch for one compressed chunk is a chunk's size, after
    // room for the chunk's history.
    fail_size_once = c.once;
    fail_size_off_main = kDeflateWindow + kChunk;
    std::string output;
    EXPECT_THROW(deflater->Feed({reinterpret_cast<const uint8_t*>(input.data()), input.size()},
                                true, output, error),
                 std::bad_alloc);
    EXPECT_TRUE(failed.load());
    fail_size_off_main = 0;
    failed = false;
  }
}

struct Reports {
  int count = 0;
  int32_t last_code = -1;
  char last[256] = {};
};

// Stores without allocating: it runs while allocations are made to fail.
void Keep(void* context, int32_t code, const char* message) {
  auto* reports = static_cast<Reports*>(context);
  ++reports->count;
  reports->last_code = code;
  std::snprintf(reports->last, sizeof reports->last, "%s", message);
}

TEST_F(AllocationFailure, EveryAllocationOfZipDllExecMayFailAndIsReported) {
  TempFolder folder;
  const std::string source = folder.Write("a.txt", std::string(3000, 'a') + "fin\n");
  const std::string archive = folder.Path("a.zip");
  const char* files[] = {source.c_str()};
  ZipDllRequest request{};
  request.struct_size = sizeof request;
  request.archive_path = archive.c_str();
  request.files = files;
  request.file_count = 1;
  request.level = 9;
  request.report = &Keep;
  int failures = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Reports reports;
    request.report_context = &reports;
    failed = false;
    fail_countdown = n;
    const int32_t added = ZipDllExec(&request);
    fail_countdown = 0;
    if (!failed.load()) {
      // Fewer allocations than n: this run went through.
      EXPECT_EQ(added, 1);
      EXPECT_EQ(reports.count, 0) << reports.last;
      break;
    }
    ++failures;
    EXPECT_EQ(added, 0);
    EXPECT_EQ(reports.count, 1);
    EXPECT_EQ(reports.last_code, ZIPDLL_ERR_REQUEST);
    EXPECT_STREQ(reports.last, "Erreur interne : std::bad_alloc");
    EXPECT_EQ(folder.Names(), std::set<std::string>{"a.txt"});
    ASSERT_LT(n, 100000) << "the run never went through";
  }
  // The engine does allocate on the way: the failures above were real.
  EXPECT_GT(failures, 10);
}

}  // namespace
}  // namespace coffrelis
