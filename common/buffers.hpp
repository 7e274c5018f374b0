// The large buffers of a pass (a ring's slots, a sink's room, a cursor's window), kept when the
// pass ends for the next pass that asks for the same size. A run of the programs opens two or
// three passes; a process that repairs many small inputs one after the other (the fuzz targets,
// the tests) would otherwise have fresh pages mapped and faulted in for every pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace repair {

// A buffer of `bytes`, aligned to 64, its contents undefined; null when memory cannot be had.
void* takeBuffer(size_t bytes);

// Gives a buffer of takeBuffer back (null: nothing). It is kept for a later takeBuffer of the
// same size while the kept ones stay few and small enough, else freed.
void giveBuffer(void* buffer, size_t bytes);

// Bytes of takeBuffer owned as a unique_ptr, given back when it lets them go.
struct GiveBack {
  size_t bytes = 0;
  void operator()(uint8_t* buffer) const { giveBuffer(buffer, bytes); }
};
using BufferBytes = std::unique_ptr<uint8_t[], GiveBack>;
inline BufferBytes takeBufferBytes(size_t bytes) {
  return BufferBytes(static_cast<uint8_t*>(takeBuffer(bytes)), GiveBack{bytes});
}

}  // namespace repair
