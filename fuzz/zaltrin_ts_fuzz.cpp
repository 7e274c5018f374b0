// libFuzzer target for the repair of the AC-3 tracks of a transport stream: any bytes as the
// input, planned and repaired as the program does on one processor (small blocks, so that the
// inputs span blocks and the look backs behind them), from a memory file into a memory file.
// Inputs that are no transport stream by their first packets are left alone. Then checked:
// a repairable input's repair completes, its output is at least as long as the input, and
// every packet of a PID that is no track of the plan, but for the null packets whose places
// inserted packets may take, comes out as it went in and in its order.
// Run: build-fuzz/fuzz/zaltrin_ts_fuzz -max_len=32768 -dict=fuzz/zaltrin_ts.dict fuzz/corpus/zaltrin_ts
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crc.hpp"
#include "ts/repair.hpp"
#include "memory_file.hpp"

using namespace zaltrin;

using fuzzfile::fillWith;
using fuzzfile::memoryFile;

namespace {

// The whole units of `bytes` whose packet is on no PID of `tracks` and not a null packet.
std::vector<const uint8_t*> otherUnits(const uint8_t* bytes, size_t n, const ts::TsPlan& plan) {
  std::vector<const uint8_t*> out;
  const size_t pitch = static_cast<size_t>(plan.layout.pitch);
  for (size_t at = 0; at + pitch <= n; at += pitch) {
    const uint8_t* p = bytes + at + plan.layout.syncAt;
    const uint16_t pid = ts::pidOfPacket(p);
    const bool track = std::any_of(plan.tracks.begin(), plan.tracks.end(),
                                   [pid](const ts::TrackPlan& t) { return t.track.pid == pid; });
    if (!track && pid != ts::kNullPid) out.push_back(bytes + at);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* const messages = [] {
    ac3_crc_init();
    return std::fopen("/dev/null", "wb");
  }();
  static const int inFd = memoryFile("zaltrin-ts-fuzz-in");
  static const int outFd = memoryFile("zaltrin-ts-fuzz-out");
  if (size == 0 || size > (256 << 10) || messages == nullptr) return 0;
  fillWith(inFd, data, size);
  if (ftruncate(outFd, 0) != 0 || lseek(outFd, 0, SEEK_SET) != 0) std::abort();

  PassShape shape;
  shape.blockBytes = 1024;
  const ts::PacketLayout layout = ts::transportStreamLayout(inFd, shape);
  if (layout.pitch == 0) return 0;
  const ts::TsPlan plan = ts::planTransportStream(inFd, layout, shape, messages);
  if (plan.verdict == ts::TsVerdict::ReadError) std::abort();
  if (plan.verdict != ts::TsVerdict::Repairable) return 0;
  if (ts::repairTransportStream(inFd, outFd, plan, shape, messages).status != RepairStatus::Completed) std::abort();

  static uint8_t outBytes[16 << 20];
  const off_t outSize = lseek(outFd, 0, SEEK_END);
  if (outSize < 0 || static_cast<size_t>(outSize) > sizeof outBytes ||
      pread(outFd, outBytes, static_cast<size_t>(outSize), 0) != outSize)
    std::abort();
  const size_t n = static_cast<size_t>(outSize);
  if (n < size) {
    std::fprintf(stderr, "the output (%zu bytes) is shorter than the input (%zu)\n", n, size);
    std::abort();
  }
  const std::vector<const uint8_t*> in = otherUnits(data, size, plan);
  const std::vector<const uint8_t*> out = otherUnits(outBytes, n, plan);
  const size_t pitch = static_cast<size_t>(plan.layout.pitch);
  if (in.size() != out.size() ||
      !std::equal(in.begin(), in.end(), out.begin(), [pitch](const uint8_t* a, const uint8_t* b) {
        return std::memcmp(a, b, pitch) == 0;
      })) {
    std::fprintf(stderr, "a packet of another PID changed, went missing or came in\n");
    std::abort();
  }
  return 0;
}
