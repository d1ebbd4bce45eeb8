// Large image buffers (screen captures, their downscales, encoder input) from one pool that every
// thread shares. Each connection runs on a thread of its own; buffers from the ordinary heap
// would stay in that thread's malloc arena after it ends, so a burst of concurrent captures
// kept gigabytes. Here a buffer is its own mapping, handed back to the system when freed, except
// for a few kept for reuse (their pages already touched), up to a bounded total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Below this size a buffer comes from the ordinary heap.
constexpr size_t kBuferGrande = 256 * 1024;
// Kept for reuse: at most this many free buffers and this many bytes in all.
constexpr size_t kBuferesLibres = 4;
constexpr size_t kBuferesLibresBytes = 24u << 20;

void* buferTomar(size_t bytes);
void buferDevolver(void* p, size_t bytes);

// What the pool holds now: buffers handed out and kept free, in bytes (for tests and benches).
struct BuferesUso {
  size_t enUso = 0, libres = 0;
};
BuferesUso buferesUso();

template <class T>
struct BuferAlloc {
  using value_type = T;
  BuferAlloc() = default;
  template <class U>
  BuferAlloc(const BuferAlloc<U>&) {}
  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kBuferGrande) return std::allocator<T>().allocate(n);
    return static_cast<T*>(buferTomar(bytes));
  }
  void deallocate(T* p, size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kBuferGrande) return std::allocator<T>().deallocate(p, n);
    buferDevolver(p, bytes);
  }
  template <class U>
  bool operator==(const BuferAlloc<U>&) const {
    return true;
  }
};

using Pixeles = std::vector<uint8_t, BuferAlloc<uint8_t>>;

// One turn of a capture road (capture, downscale, encode, reply text): at most a few at once, so
// that a burst of concurrent screenshots holds a few screens' buffers, not one per caller. The
// capture itself is serialised by the display lock anyway; the encoders use the cores.
constexpr int kTurnosCaptura = 4;
struct TurnoCaptura {
  TurnoCaptura();
  ~TurnoCaptura();
  TurnoCaptura(const TurnoCaptura&) = delete;
  TurnoCaptura& operator=(const TurnoCaptura&) = delete;
};
