// The process's heap: its allocator settings, and handing freed memory back to the
// system.
//
// Threading: both are safe to call from any thread.
#pragma once

namespace velmora::base {

// Sets the heap allocator up for this program, once per process (later calls do
// nothing); best called first thing, before other threads start. See heap.cpp.
void SetUpHeap();

// Hands the memory the heap holds free back to the system, in every arena. It takes
// a few tens of milliseconds after a large tree was freed (the arenas are walked
// while locked), so it is for after large, rare work.
void ReturnFreedMemory();

}  // namespace velmora::base
