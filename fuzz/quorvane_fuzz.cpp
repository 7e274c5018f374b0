// libFuzzer target for quorvane's packet loop: the first two bytes choose the packet
// length (1 to 500), the rest is the input stream. The buffered loop must give exactly
// what the step-by-step reference model gives, and touch no byte outside its buffers.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quorvane_reference.hpp"
#include "resync.hpp"
#include "memory_file.hpp"

using fuzzfile::memoryFile;

namespace {

// In-memory files, made once: the loop reads and writes real descriptors.
void rewind(int fd) {
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int inputFd = memoryFile("quorvane-in");
  static const int outputFd = memoryFile("quorvane-out");
  if (size < 2) return 0;
  const int packetLength = (data[0] | data[1] << 8) % quorvane::kMaxPacketLength + 1;
  const uint8_t* stream = data + 2;
  const size_t streamSize = size - 2;

  if (ftruncate(inputFd, 0) != 0 || ftruncate(outputFd, 0) != 0) std::abort();
  if (streamSize > 0 && pwrite(inputFd, stream, streamSize, 0) != static_cast<ssize_t>(streamSize)) std::abort();
  rewind(inputFd);
  rewind(outputFd);

  quorvane::ResyncResult got = quorvane::resyncPackets(inputFd, outputFd, packetLength, quorvane::kClassic);
  quorvane_reference::Result want = quorvane_reference::resync(stream, streamSize, packetLength);

  std::vector<uint8_t> output(want.output.size() + 188);
  ssize_t n = pread(outputFd, output.data(), output.size(), 0);
  if (got.error != quorvane::ResyncError::None || got.syncErrorCount != want.syncErrorCount ||
      got.eofDuringResync != want.eofDuringResync || got.packetsWritten * 188 != want.output.size() ||
      n != static_cast<ssize_t>(want.output.size()) ||
      !std::equal(want.output.begin(), want.output.end(), output.begin())) {
    std::fprintf(stderr, "packet length %d: loop and reference differ\n", packetLength);
    std::abort();
  }
  return 0;
}
