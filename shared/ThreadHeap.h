#pragma once

#include <cstddef>

namespace ostrella {

// Readies `bytes` of the calling thread's heap for work that allocates and frees much on that
// thread (reading packs, parsing the catalogue file): the memory is taken in one piece, its pages
// are filled in by one call to the system, and it is freed again, so that the work's own
// allocations land on pages that are already there. Without it the system fills each page in at
// its first touch, one fault at a time, which on a virtual machine costs ten times as much per
// page; and a thread's heap other than the first grows a page at a time, each step a call that
// holds up the memory work of every thread of the process, the one making the window included. It pays only while freed memory stays with the heap, as the application arranges at its
// start; elsewhere, and where the system cannot fill pages in ahead, it costs little and does
// nothing for the work.
void ReadyThreadHeap(size_t bytes);

}  // namespace ostrella
