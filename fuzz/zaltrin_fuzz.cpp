// libFuzzer target for zaltrin: any bytes as the input, run as the program runs it on one
// processor (the plan: the inspection and the pre-scan, then the repair in the stream's own
// byte order, every block read by the walking thread and the sink writing in it) from a
// memory file into a memory file, then the whole output checked against the input
// (zaltrin_properties.hpp). Built twice: zaltrin_fuzz for the default mode, and with
// ZALTRIN_FUZZ_ROBUST as zaltrin_robust_fuzz for --robust.
// Run: build-fuzz/fuzz/zaltrin_fuzz -max_len=8192 -dict=fuzz/zaltrin.dict fuzz/corpus/zaltrin
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "crc.hpp"
#include "detect.hpp"
#include "passes.hpp"
#include "zaltrin_properties_check.hpp"
#include "memory_file.hpp"

using namespace zaltrin;

#ifdef ZALTRIN_FUZZ_ROBUST
constexpr bool kRobust = true;
#else
constexpr bool kRobust = false;
#endif

using fuzzfile::fillWith;
using fuzzfile::memoryFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The files and the message sink are made once; each run empties them.
  static FILE* const messages = [] {
    ac3_crc_init();
    return std::fopen("/dev/null", "wb");
  }();
  static const int inFd = memoryFile("zaltrin-fuzz-in");
  static const int outFd = memoryFile("zaltrin-fuzz-out");
  if (size == 0 || size > (256 << 10) || messages == nullptr) return 0;

  // The signature tests run on the first bytes as the program's do; the repair goes on, as
  // containers are refused in main and any bytes must still repair safely.
  (void)containerOf(data, std::min(size, kContainerScanBytes));
  fillWith(inFd, data, size);
  if (ftruncate(outFd, 0) != 0 || lseek(outFd, 0, SEEK_SET) != 0) std::abort();

  RepairOptions options;
  options.robust = kRobust;
  // One processor's shape (no reader threads, the sink writing in this thread) with blocks of
  // 1 KiB rather than the program's 1 MiB: the inputs span blocks and reach the look back
  // behind them, and the ring a pass opens is a sixteenth of the size (the memory of each is
  // new to AddressSanitizer, whose poisoning of it took most of a run). The repair is the same
  // in every shape (zaltrin_every_shape_fuzz).
  options.shape = PassShape{};
  options.shape.blockBytes = 1024;
  const RepairPlan plan = planRepair(inFd, options);
  if (plan.verdict != InputVerdict::Repairable) std::abort();
  if (plan.verdict == InputVerdict::Repairable &&
      runRepair(inFd, outFd, plan, messages).status != RepairStatus::Completed)
    std::abort();

  // The output read back into one fixed buffer, larger than any output of an input of at
  // most 256 KiB can be (each frame of at least 128 bytes grows to at most 3840).
  static uint8_t outBytes[16 << 20];
  const off_t outSize = lseek(outFd, 0, SEEK_END);
  if (outSize < 0 || static_cast<size_t>(outSize) > sizeof outBytes ||
      pread(outFd, outBytes, static_cast<size_t>(outSize), 0) != outSize)
    std::abort();

  const std::string failure = checkZaltrinRun(data, size, kRobust, plan.holdsEac3, outBytes,
                                              static_cast<size_t>(outSize));
  if (!failure.empty()) {
    std::fprintf(stderr, "zaltrin property failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
