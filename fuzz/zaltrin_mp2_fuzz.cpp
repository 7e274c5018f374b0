// libFuzzer target for the MP2 repair: any bytes as an MP2 file, repaired as the program
// repairs one (its ID3v2 tag copied, the frame walk from behind it) with small blocks, read
// inline or by a reader thread that tests the crc_checks ahead, from a memory file into a
// memory file. The repair must complete, and its output must be the bytes in front of the
// frames, then exactly as many Layer II frames as it read, each a valid header of the length
// it gives, with nothing behind them but an ID3v1 tag, and its counts must add up.
// Run: build-fuzz/fuzz/zaltrin_mp2_fuzz -max_len=16384 -dict=fuzz/zaltrin_mp2.dict fuzz/corpus/zaltrin_mp2
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory_file.hpp"
#include "mp2.hpp"
#include "mp2_stream.hpp"

using namespace zaltrin;

using fuzzfile::fillWith;
using fuzzfile::memoryFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* const messages = std::fopen("/dev/null", "wb");
  static const int inFd = memoryFile("zaltrin-mp2-fuzz-in");
  static const int outFd = memoryFile("zaltrin-mp2-fuzz-out");
  if (size == 0 || size > (256 << 10) || messages == nullptr) return 0;
  fillWith(inFd, data, size);
  if (ftruncate(outFd, 0) != 0 || lseek(outFd, 0, SEEK_SET) != 0) std::abort();

  RepairOptions options;
  options.robust = (data[0] & 1) != 0;  // the first byte's low bit: repeats or silence
  options.conceal = Concealment::Repeat;
  options.shape = PassShape{};
  options.shape.blockBytes = 1024;
  options.shape.readers = (data[0] >> 1) & 1;  // the next bit: the crc_checks tested by a reader thread
  const Mp2Start start = inputMp2Start(inFd);
  const RepairPlan plan = planMp2(inFd, options);
  Mp2Stream stream;
  const RepairResult result = runMp2Repair(inFd, outFd, plan, start, messages, &stream);
  if (result.status != RepairStatus::Completed) std::abort();

  // The output read where each frame's header lies: it may be much longer than the input.
  const off_t outSize = lseek(outFd, 0, SEEK_END);
  if (outSize < 0) std::abort();
  const uint64_t n = static_cast<uint64_t>(outSize);
  const size_t tag = static_cast<size_t>(start.framesAt) < size ? static_cast<size_t>(start.framesAt) : size;
  static uint8_t front[256 << 10];
  if (n < tag || pread(outFd, front, tag, 0) != static_cast<ssize_t>(tag) || std::memcmp(front, data, tag) != 0) {
    std::fprintf(stderr, "the bytes in front of the frames are not copied as they are\n");
    std::abort();
  }
  uint64_t frames = 0;
  uint64_t at = tag;
  for (mp2Header h; at < n; at += static_cast<uint64_t>(h.frameBytes), ++frames) {
    uint8_t head[kMp2HeaderBytes];
    const bool read = pread(outFd, head, sizeof head, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof head);
    if (read && n - at == 128 && std::memcmp(head, "TAG", 3) == 0) break;  // an ID3v1 tag, kept
    if (!read ||
        readMp2Header(head, &h) != mp2HeaderStatus::layer2 || at + static_cast<uint64_t>(h.frameBytes) > n) {
      std::fprintf(stderr, "output byte %llu: no whole Layer II frame\n", static_cast<unsigned long long>(at));
      std::abort();
    }
  }
  const RepairCounts& k = result.counts;
  if ((at != n && n - at != 128) || frames != k.read || k.written != k.read || k.intact + k.replaced != k.read ||
      k.repeated > k.replaced || stream.cut > k.replaced || k.dropped < 0 ||
      static_cast<uint64_t>(k.dropped) > size - tag) {
    std::fprintf(stderr, "counts: %llu frames out, read %llu, intact %llu, replaced %llu, dropped %lld\n",
                 static_cast<unsigned long long>(frames), static_cast<unsigned long long>(k.read),
                 static_cast<unsigned long long>(k.intact), static_cast<unsigned long long>(k.replaced),
                 static_cast<long long>(k.dropped));
    std::abort();
  }
  return 0;
}
