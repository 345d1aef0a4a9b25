// Loaded with LD_PRELOAD by the end-to-end tests, to make operator new fail
// as when memory runs out:
// - by default, every operator new of one chunk or more (the engine's
//   smallest chunk, 4 MiB) made off the process's main thread, as when
//   memory runs out while the engine's workers compress;
// - with COFFRELIS_FAIL_NEW_AT=n, the n-th operator new made on the main
//   thread (counting from 1), and no other.
// Only the process it is first called in counts and fails: a child it forks
// (the engine's trial load, whose failures refuse the engine) is left to the
// C++ run time. With COFFRELIS_COUNT_NEW=path, the number of operator new
// made on the main thread is written to path when the process exits. Every allocation that
// does not fail goes to the next operator new: the C++ run time's, or a
// sanitizer's.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kSmallestChunk = std::size_t{4} << 20;

long FailAt() {
  static const long at = [] {
    const char* value = std::getenv("COFFRELIS_FAIL_NEW_AT");
    return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
  }();
  return at;
}

long made_on_main_thread = 0;

bool Refused(std::size_t size) {
  static const pid_t process = getpid();
  if (getpid() != process) return false;
  if (gettid() != process) return FailAt() == 0 && size >= kSmallestChunk;
  ++made_on_main_thread;
  return FailAt() > 0 && made_on_main_thread == FailAt();
}

// Written with no allocation, as the process ends.
__attribute__((destructor)) void WriteCount() {
  const char* path = std::getenv("COFFRELIS_COUNT_NEW");
  if (path == nullptr) return;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%ld\n", made_on_main_thread);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, text, static_cast<std::size_t>(length));
  close(fd);
}

using New = void* (*)(std::size_t);
using NothrowNew = void* (*)(std::size_t, const std::nothrow_t&);

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void* operator new(std::size_t size) {
  static const New next = Next<New>("_Znwm");
  if (Refused(size)) throw std::bad_alloc();
  return next(size);
}

void* operator new[](std::size_t size) {
  static const New next = Next<New>("_Znam");
  if (Refused(size)) throw std::bad_alloc();
  return next(size);
}

void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  static const NothrowNew next = Next<NothrowNew>("_ZnwmRKSt9nothrow_t");
  if (Refused(size)) return nullptr;
  return next(size, tag);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  static const NothrowNew next = Next<NothrowNew>("_ZnamRKSt9nothrow_t");
  if (Refused(size)) return nullptr;
  return next(size, tag);
}
