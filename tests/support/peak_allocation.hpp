// The most heap a piece of code holds at once, and all it allocated, for
// tests that bound what a parser allocates for hostile input. Counted by
// AddressSanitizer's allocation hooks, so it is exact and covers every
// thread; without the sanitizer, `available()` is false and callers skip.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not always installed).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace merva::testing {

class PeakAllocation {
 public:
  static constexpr bool available() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }

  // Starts counting from what the process holds now.
  PeakAllocation() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
      return true;
    }();
    static_cast<void>(installed);
#endif
    base_ = current().load();
    peak().store(base_);
    total_base_ = total().load();
  }

  // The most held at once beyond what was held when counting started.
  // (Memory allocated before and freed meanwhile makes this a little low,
  // never high.)
  std::size_t bytes() const {
    std::int64_t p = peak().load();
    return p > base_ ? static_cast<std::size_t>(p - base_) : 0;
  }
  // Every byte allocated since counting started, freed since or not: what
  // copies cost, however short-lived.
  std::size_t allocated() const { return static_cast<std::size_t>(total().load() - total_base_); }

 private:
  // Signed: blocks allocated before the hooks were installed are freed too.
  static std::atomic<std::int64_t>& current() {
    static std::atomic<std::int64_t> value{0};
    return value;
  }
  static std::atomic<std::int64_t>& peak() {
    static std::atomic<std::int64_t> value{0};
    return value;
  }
  static std::atomic<std::uint64_t>& total() {
    static std::atomic<std::uint64_t> value{0};
    return value;
  }
#if defined(__SANITIZE_ADDRESS__)
  static void on_malloc(const volatile void*, std::size_t size) {
    auto n = static_cast<std::int64_t>(size);
    total().fetch_add(size);
    std::int64_t now = current().fetch_add(n) + n;
    std::int64_t seen = peak().load();
    while (now > seen && !peak().compare_exchange_weak(seen, now)) {
    }
  }
  static void on_free(const volatile void* p) {
    if (p != nullptr) current().fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
  }
#endif

  std::int64_t base_ = 0;
  std::uint64_t total_base_ = 0;
};

}  // namespace merva::testing
