// libFuzzer target for quorvane's packet loop on inputs longer than a block of the ring
// (kBlockBytes): the fuzzed bytes are placed where the window moves from the first block on to
// the next, in the middle of a packet or of a resynchronisation. Input: two bytes choose the packet length
// as in quorvane_fuzz (1 to 500; below 100 it is taken 100 longer, so that the output stays
// near the input's size), two bytes how many of the fuzzed bytes lie in front of the end of
// the first block (the low 13 bits), which loop runs (the top bit: --robust) and whether a
// thread of its own reads the input ahead of it (the bit below), the rest are the fuzzed
// bytes. Clean packets lie in front of them and three more behind them. The
// loop must give exactly what the step-by-step reference model of its rules gives.
// Run: build-fuzz/fuzz/quorvane_large_fuzz -max_len=4096 -dict=fuzz/quorvane.dict fuzz/corpus/quorvane_large
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorvane_reference.hpp"
#include "quorvane_robust_reference.hpp"
#include "resync.hpp"
#include "packet_length.hpp"
#include "memory_file.hpp"

using fuzzfile::memoryFile;

namespace {

// A clean packet: the sync byte, then payload bytes that hold no 0x47.
void makePacket(uint8_t* packet, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = static_cast<uint8_t>(i * 31 + 1);
    packet[i] = i == 0 ? quorvane::kSyncByte : b == quorvane::kSyncByte ? 0 : b;
  }
}

[[noreturn]] void differ(size_t length, size_t inFront, const char* what) {
  std::fprintf(stderr, "packet length %zu, %zu fuzzed bytes in front of the block's end: %s\n", length, inFront,
               what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int inputFd = memoryFile("quorvane-large-in");
  static const int outputFd = memoryFile("quorvane-large-out");
  static std::vector<uint8_t> stream(quorvane::kBlockBytes + 70000);
  static std::vector<uint8_t> output(2 * quorvane::kBlockBytes + 70000);
  if (size < 4 || size > 65536) return 0;
  size_t length = (data[0] | data[1] << 8) % quorvane::kMaxPacketLength + 1;
  if (length < 100) length += 100;
  const uint8_t* fuzzed = data + 4;
  const size_t fuzzedSize = size - 4;
  const size_t inFront = std::min<size_t>((data[2] | data[3] << 8) % 8192, fuzzedSize);
  const bool robust = (data[3] & 0x80) != 0;
  const quorvane::Reading reading = (data[3] & 0x40) != 0 ? quorvane::Reading::Ahead : quorvane::Reading::Inline;

  uint8_t packet[quorvane::kMaxPacketLength];
  makePacket(packet, length);
  const size_t boundary = quorvane::kBlockBytes;
  const size_t prefix = boundary - inFront;
  size_t at = 0;
  while (at < prefix) {
    const size_t n = std::min(length, prefix - at);
    std::memcpy(stream.data() + at, packet, n);
    at += n;
  }
  std::memcpy(stream.data() + at, fuzzed, fuzzedSize);
  at += fuzzedSize;
  for (int p = 0; p < 3; ++p, at += length) std::memcpy(stream.data() + at, packet, length);
  const size_t streamSize = at;

  if (pwrite(inputFd, stream.data(), streamSize, 0) != static_cast<ssize_t>(streamSize) ||
      ftruncate(inputFd, static_cast<off_t>(streamSize)) != 0 || lseek(inputFd, 0, SEEK_SET) != 0 ||
      lseek(outputFd, 0, SEEK_SET) != 0)
    std::abort();
  quorvane::ResyncResult got;
  quorvane::Input in;
  if (!quorvane::openInput(in, inputFd, reading)) differ(length, inFront, "the input could not be opened");
  got = quorvane::packetLoop(in, outputFd, static_cast<int32_t>(length), robust ? quorvane::kConfirmed : quorvane::kClassic);
  quorvane::closeInput(in);
  const off_t written = lseek(outputFd, 0, SEEK_CUR);
  if (got.error != quorvane::ResyncError::None) differ(length, inFront, "the loop failed");

  // The model from the last clean packets on: the whole packets in front of them are aligned
  // and go out as they are, and neither model looks back.
  const size_t cleanPackets = prefix / length >= 2 ? prefix / length - 2 : 0;
  const size_t skipped = cleanPackets * length;
  std::vector<uint8_t> wantOutput;
  bool same = true;
  if (robust) {
    const quorvane_robust_reference::Model m = quorvane_robust_reference::robustModel(
        std::vector<uint8_t>(stream.begin() + static_cast<long>(skipped), stream.begin() + static_cast<long>(streamSize)),
        length);
    same = got.syncErrorCount == m.syncErrors && got.eofDuringResync == m.eof && got.cutPackets == m.cutPackets &&
           got.bytesDropped == m.bytesDropped;
    wantOutput = m.output;
  } else {
    quorvane_reference::Result want =
        quorvane_reference::resync(stream.data() + skipped, streamSize - skipped, static_cast<int>(length));
    same = got.syncErrorCount == want.syncErrorCount && got.eofDuringResync == want.eofDuringResync;
    wantOutput = std::move(want.output);
  }
  const size_t wantSize = cleanPackets * 188 + wantOutput.size();
  if (!same || got.packetsWritten * 188 != wantSize || written != static_cast<off_t>(wantSize))
    differ(length, inFront, "counts or output length differ");
  if (pread(outputFd, output.data(), wantSize, 0) != static_cast<ssize_t>(wantSize))
    differ(length, inFront, "output unreadable");
  uint8_t cleanOut[188] = {};
  std::memcpy(cleanOut, packet, std::min<size_t>(length, 188));
  for (size_t p = 0; p < cleanPackets; ++p)
    if (std::memcmp(output.data() + 188 * p, cleanOut, 188) != 0) differ(length, inFront, "a clean packet differs");
  if (!std::equal(wantOutput.begin(), wantOutput.end(), output.begin() + static_cast<long>(188 * cleanPackets)))
    differ(length, inFront, "the packets around the boundary differ");
  return 0;
}
