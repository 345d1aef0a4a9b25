// Loaded with LD_PRELOAD by the end-to-end tests: every operator new of one
// chunk or more (the engine's smallest chunk, 4 MiB) made off the process's
// main thread throws std::bad_alloc, as when memory runs out while the
// engine's workers compress. Every other allocation goes to the next
// operator new: the C++ run time's, or a sanitizer's.
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <new>

namespace {

constexpr std::size_t kSmallestChunk = std::size_t{4} << 20;

bool Refused(std::size_t size) { return size >= kSmallestChunk && gettid() != getpid(); }

using New = void* (*)(std::size_t);

New Next(const char* name) { return reinterpret_cast<New>(dlsym(RTLD_NEXT, name)); }

}  // namespace

void* operator new(std::size_t size) {
  static const New next = Next("_Znwm");
  if (Refused(size)) throw std::bad_alloc();
  return next(size);
}

void* operator new[](std::size_t size) {
  static const New next = Next("_Znam");
  if (Refused(size)) throw std::bad_alloc();
  return next(size);
}
