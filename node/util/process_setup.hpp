// The process-wide settings of every program that runs the node's code: the
// node program's main, the stand-in storage nodes of the tests and every
// benchmark, so that a benchmark measures what the node does. Called once at
// the start of main, before anything is allocated in bulk.
#pragma once

namespace merva::util {

// Keeps blocks of up to 32 MiB (share batches, segment buffers, frames of
// about 1 MB) on glibc's heap, and up to 32 MiB of freed memory in the
// process: with the defaults each such block is a fresh mmap and its pages
// fault in again on every use (without glibc this part does nothing). A
// peer that goes away fails a socket write instead of killing the process.
void set_up_process();

}  // namespace merva::util
