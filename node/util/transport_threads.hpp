// Transport threads: a few threads, each running an io_context of its own,
// that do the TLS records and socket calls of the node's connections, so
// that the loop thread sees only whole frames (and a client feeds ten
// servers at the pace of its cores rather than of one thread).
//
// A connection takes one context with `transport_context()` and keeps it for
// its life; whatever it runs there touches only that connection's socket
// side and hands frames to the loop by posting. The threads start on first
// use and run until the process exits (the contexts are never destroyed, so
// a late post to one is always safe).
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>

namespace merva::util {

// How many transport threads serve a machine of `reported_processors`
// (0: unknown): a few, fewer than the processors, so the CPU pool keeps its
// share.
std::size_t transport_thread_count(unsigned reported_processors);

// The context of the next transport thread, in turn.
boost::asio::io_context& transport_context();

}  // namespace merva::util
