// The allocator settings of the node's processes, made once at the start of
// main before anything is allocated in bulk.
#pragma once

namespace merva::util {

// Keeps blocks of up to 32 MiB (share batches, segment buffers, frames of
// about 1 MB) on glibc's heap, and up to 32 MiB of freed memory in the
// process: with the defaults each such block is a fresh mmap and its pages
// fault in again on every use. Without glibc it does nothing.
void tune_allocator();

}  // namespace merva::util
