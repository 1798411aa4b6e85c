#include "base/heap.h"

#include <malloc.h>

#include <mutex>

namespace velmora::base {

void SetUpHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A reply body is built on a worker and freed on an I/O thread. With glibc's
    // default trim limit (128 KB) freeing a few file-sized bodies hands the worker
    // arena's top back to the kernel, and the next request faults every page in
    // again: half the CPU of a busy one-core server went to that. A higher limit
    // keeps a few megabytes per arena mapped instead. Setting it also fixes at 128 KB
    // the size from which a block gets a mapping of its own, so the lists of a request
    // that copies a whole match (the live standings) were mapped, faulted in and
    // unmapped on every request: 50 ms instead of 9 at full size. Blocks up to 8 MiB
    // therefore come from the arenas too.
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
    // Two arenas, not one per thread up to eight per CPU. What a thread frees stays in
    // its arena, and the top of every arena but the first stays mapped even when
    // ReturnFreedMemory runs: with an arena per worker, large request bodies parsed on
    // one worker after another each left their tree's memory behind in another
    // arena, and the program grew wave after wave of them far past the body budget.
    // Two arenas keep that to one arena's top (at most 64 MiB) and let the next
    // request reuse what the last one freed. The limit holds only when set before a
    // ninth arena is made, hence first thing in the program.
    ::mallopt(M_ARENA_MAX, 2);
  });
}

void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace velmora::base
