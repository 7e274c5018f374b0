// libFuzzer target for quorvane's --robust packet loop: the first two bytes choose the
// packet length (1 to 500), the rest is the input stream, as in quorvane_fuzz. The loop must
// give exactly what the packet-by-packet model of its rules gives, and every packet it writes
// must begin with the sync byte, whatever the input.
// Run: build-fuzz/fuzz/quorvane_robust_fuzz -max_len=4096 -dict=fuzz/quorvane.dict fuzz/corpus/quorvane
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quorvane_robust_reference.hpp"
#include "packet_length.hpp"
#include "memory_file.hpp"

using fuzzfile::memoryFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int inputFd = memoryFile("quorvane-robust-in");
  static const int outputFd = memoryFile("quorvane-robust-out");
  if (size < 2) return 0;
  const int packetLength = (data[0] | data[1] << 8) % quorvane::kMaxPacketLength + 1;
  const std::vector<uint8_t> stream(data + 2, data + size);

  if (ftruncate(inputFd, 0) != 0 || ftruncate(outputFd, 0) != 0) std::abort();
  if (!stream.empty() && pwrite(inputFd, stream.data(), stream.size(), 0) != static_cast<ssize_t>(stream.size()))
    std::abort();
  if (lseek(inputFd, 0, SEEK_SET) != 0 || lseek(outputFd, 0, SEEK_SET) != 0) std::abort();

  const quorvane::ResyncResult got = quorvane::resyncPackets(inputFd, outputFd, packetLength, quorvane::kConfirmed);
  const quorvane_robust_reference::Model want =
      quorvane_robust_reference::robustModel(stream, static_cast<size_t>(packetLength));

  std::vector<uint8_t> output(want.output.size() + 188);
  const ssize_t n = pread(outputFd, output.data(), output.size(), 0);
  bool ok = got.error == quorvane::ResyncError::None && got.syncErrorCount == want.syncErrors &&
            got.eofDuringResync == want.eof && got.packetsWritten == want.written &&
            got.cutPackets == want.cutPackets && got.bytesDropped == want.bytesDropped &&
            n == static_cast<ssize_t>(want.output.size()) &&
            std::equal(want.output.begin(), want.output.end(), output.begin());
  for (size_t p = 0; ok && p < want.output.size(); p += 188) ok = output[p] == 0x47;
  if (!ok) {
    std::fprintf(stderr, "packet length %d: --robust loop and model differ\n", packetLength);
    std::abort();
  }
  return 0;
}
