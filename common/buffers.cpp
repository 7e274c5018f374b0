#include "buffers.hpp"

#include <pthread.h>

#include <cstdlib>

namespace repair {

namespace {

// Enough for the buffers of the passes of one repair; what is kept never exceeds what the
// passes held at once.
constexpr int kKeptBuffers = 8;
constexpr size_t kMostKeptBytes = size_t{64} << 20;

struct Kept {
  void* buffer;
  size_t bytes;
};

pthread_mutex_t keptLock = PTHREAD_MUTEX_INITIALIZER;
Kept kept[kKeptBuffers];
int keptCount = 0;
size_t keptBytes = 0;

}  // namespace

void* takeBuffer(size_t bytes) {
  pthread_mutex_lock(&keptLock);
  for (int i = 0; i < keptCount; ++i) {
    if (kept[i].bytes != bytes) continue;
    void* buffer = kept[i].buffer;
    kept[i] = kept[--keptCount];
    keptBytes -= bytes;
    pthread_mutex_unlock(&keptLock);
    return buffer;
  }
  pthread_mutex_unlock(&keptLock);
  const size_t rounded = (bytes + 63) & ~size_t{63};  // aligned_alloc takes multiples of the alignment
  return std::aligned_alloc(64, rounded == 0 ? 64 : rounded);
}

void giveBuffer(void* buffer, size_t bytes) {
  if (buffer == nullptr) return;
  pthread_mutex_lock(&keptLock);
  if (keptCount < kKeptBuffers && keptBytes + bytes <= kMostKeptBytes) {
    kept[keptCount++] = Kept{buffer, bytes};
    keptBytes += bytes;
    buffer = nullptr;
  }
  pthread_mutex_unlock(&keptLock);
  std::free(buffer);
}

}  // namespace repair
