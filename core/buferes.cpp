// The shared pool of large image buffers.
#include "core/buferes.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <semaphore>
#include <new>

namespace {

struct Libre {
  void* base;
  size_t size;  // the mapping's size (whole pages)
};

std::mutex mu;
std::vector<Libre> libres;  // at most kBuferesLibres
size_t libresBytes = 0, enUso = 0;

size_t paginas(size_t bytes) {
  const size_t page = 4096;
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* buferTomar(size_t bytes) {
  size_t size = paginas(bytes);
  {
    std::lock_guard l(mu);
    // A kept buffer of exactly these pages: captures of one screen come again and again at the
    // same size, and the caller hands back the size it asked for.
    for (size_t i = 0; i < libres.size(); i++) {
      if (libres[i].size != size) continue;
      void* b = libres[i].base;
      libres.erase(libres.begin() + static_cast<std::ptrdiff_t>(i));
      libresBytes -= size;
      enUso += size;
      return b;
    }
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  std::lock_guard l(mu);
  enUso += size;
  return p;
}

void buferDevolver(void* p, size_t bytes) {
  if (!p) return;
  size_t size = paginas(bytes);
  {
    std::lock_guard l(mu);
    enUso -= std::min(enUso, size);
    if (libres.size() < kBuferesLibres && libresBytes + size <= kBuferesLibresBytes) {
      libres.push_back({p, size});
      libresBytes += size;
      return;
    }
  }
  ::munmap(p, size);
}

BuferesUso buferesUso() {
  std::lock_guard l(mu);
  return {enUso, libresBytes};
}

namespace {
std::counting_semaphore<kTurnosCaptura> turnos(kTurnosCaptura);
}  // namespace

TurnoCaptura::TurnoCaptura() { turnos.acquire(); }
TurnoCaptura::~TurnoCaptura() { turnos.release(); }
