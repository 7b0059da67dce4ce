// What the fuzz programs share: the input as bytes, a check that stops the
// run with a message, and filters that let through only the failures a
// parser documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"

namespace merva::fuzz {

inline BytesView input(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// A broken invariant is a finding: report it and abort so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

// Runs `f`; a failure other than an `Allowed` one propagates (libFuzzer
// reports the uncaught exception with the input).
template <class Allowed, class F>
void allow_only(F&& f) {
  try {
    f();
  } catch (const Allowed&) {
  }
}

// The same for a Deferred, which must have fired: everything the programs
// read is in memory, so one still waiting is a finding too.
template <class Allowed, class T>
void allow_only(Deferred<T> d) {
  FUZZ_CHECK(d.called());
  if (auto failure = d.failure()) allow_only<Allowed>([&] { std::rethrow_exception(failure); });
}

}  // namespace merva::fuzz
