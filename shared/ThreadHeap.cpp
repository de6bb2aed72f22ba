#include "shared/ThreadHeap.h"

#include <cstdint>
#include <cstdlib>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace ostrella {

void ReadyThreadHeap(size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  void* const block = std::malloc(bytes);
  if (block == nullptr) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t end = (begin + bytes) & ~(page - 1);
  // A kernel older than 5.14 refuses the advice; the pages then come at their first touch.
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
  std::free(block);
#else
  static_cast<void>(bytes);
#endif
}

}  // namespace ostrella
