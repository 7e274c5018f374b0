// libFuzzer target for the repair of the AC-3 and MP2 tracks of a transport stream: any bytes as the
// input, planned and repaired as the program does on one processor (small blocks, so that the
// inputs span blocks and the look backs behind them), from a memory file into a memory file.
// Inputs that are no transport stream by their first packets are left alone. Then checked:
// a repairable input's repair completes, its output is at least as long as the input, every
// packet of a PID that is no track of the plan, but for the null packets whose places
// inserted packets may take, comes out as it went in and in its order (one whose sync byte
// alone was wrong with it written and transport_error_indicator set), and a track whose counts
// leave no damage (no gap, nothing scrambled) comes out as frames of its format back to back
// (AC-3 frames each passing its check words, MPEG-1 Layer II frames each whose crc_check, where
// it has one, holds), with no byte outside them. (A continuity_counter that jumps where
// the PES lengths and the PTS say nothing was lost stays as it came: no packet carries no
// byte, so none can be inserted for it.)
// Run: build-fuzz/fuzz/zaltrin_ts_fuzz -max_len=32768 -dict=fuzz/zaltrin_ts.dict fuzz/corpus/zaltrin_ts
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crc.hpp"
#include "frame.hpp"
#include "mp2.hpp"
#include "ts/mp2_format.hpp"
#include "ts/repair.hpp"
#include "memory_file.hpp"

using namespace zaltrin;

using fuzzfile::fillWith;
using fuzzfile::memoryFile;

namespace {

using Unit = std::vector<uint8_t>;

// The whole units of `bytes` whose packet is on no PID of `tracks` and not a null packet; of
// the input (`mend`), those the plan took with their sync byte written so.
std::vector<Unit> otherUnits(const uint8_t* bytes, size_t n, const ts::TsPlan& plan, bool mend) {
  std::vector<Unit> out;
  const size_t pitch = static_cast<size_t>(plan.layout.pitch);
  const size_t syncAt = static_cast<size_t>(plan.layout.syncAt);
  size_t nextMend = 0;
  for (size_t at = 0; at + pitch <= n; at += pitch) {
    Unit u(bytes + at, bytes + at + pitch);
    while (mend && nextMend < plan.mendedSync.size() && plan.mendedSync[nextMend].unit < static_cast<int64_t>(at)) ++nextMend;
    if (mend && nextMend < plan.mendedSync.size() && plan.mendedSync[nextMend].unit == static_cast<int64_t>(at)) {
      u[syncAt] = ts::kSyncByte;
      u[syncAt + 1] |= 0x80;
    }
    const uint16_t pid = ts::pidOfPacket(u.data() + syncAt);
    const bool track = std::any_of(plan.tracks.begin(), plan.tracks.end(),
                                   [pid](const ts::TrackPlan& t) { return t.track.pid == pid; });
    if (!track && pid != ts::kNullPid) out.push_back(std::move(u));
  }
  return out;
}

// The length of the frame of `format` at the start of `frame` (`left` bytes), 0 where no whole
// frame that passes its checks begins there.
size_t checkedFrameBytes(const ts::FrameFormat* format, const uint8_t* frame, size_t left) {
  if (format == &ts::kMp2Format) {
    mp2Header h;
    if (left < kMp2HeaderBytes || readMp2Header(frame, &h) != mp2HeaderStatus::layer2 ||
        left < static_cast<size_t>(h.frameBytes) || checkMp2Crc(frame, h.frameBytes) == mp2Crc::fails)
      return 0;
    return static_cast<size_t>(h.frameBytes);
  }
  if (left < 5 || frame[0] != 0x0B || frame[1] != 0x77) return 0;
  const FrameSizes sizes = sizeLookup(frame[4] >> 6, frame[4] & 0x3F);
  const size_t bytesOfFrame = 2 * static_cast<size_t>(sizes.words);
  return bytesOfFrame != 0 && left >= bytesOfFrame && checkWordsPass(frame, sizes) ? bytesOfFrame : 0;
}

// Whether the PES payload of `pid` in `bytes` (the output) is frames of `format` back to back,
// each passing its checks.
bool wholeFrames(const uint8_t* bytes, size_t n, const ts::PacketLayout& layout, uint16_t pid,
                 const ts::FrameFormat* format) {
  ts::PesState state;
  std::vector<uint8_t> payload;
  for (size_t at = 0; at + static_cast<size_t>(layout.pitch) <= n; at += static_cast<size_t>(layout.pitch)) {
    const uint8_t* p = bytes + at + layout.syncAt;
    if (p[0] != ts::kSyncByte || ts::pidOfPacket(p) != pid) continue;
    // A packet that keeps its transport_error_indicator in a track without damage left is one
    // the plan did not take as audio (another PID's, moved there by a damaged PID field).
    if ((p[1] & 0x80) != 0) continue;
    const ts::PesPiece piece = ts::takePesPacket(&state, ts::readPacketHeader(p), p);
    if (piece.scrambled) return false;
    payload.insert(payload.end(), p + piece.from, p + piece.to);
  }
  for (size_t at = 0; at < payload.size();) {
    const size_t bytesOfFrame = checkedFrameBytes(format, payload.data() + at, payload.size() - at);
    if (bytesOfFrame == 0) return false;
    at += bytesOfFrame;
  }
  return true;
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
  if (otherUnits(data, size, plan, true) != otherUnits(outBytes, n, plan, false)) {
    std::fprintf(stderr, "a packet of another PID changed, went missing or came in\n");
    std::abort();
  }
  for (const ts::TrackPlan& t : plan.tracks)
    if (t.counts.gaps == 0 && t.counts.scrambled == 0 && !wholeFrames(outBytes, n, plan.layout, t.track.pid, t.format)) {
      std::fprintf(stderr, "PID 0x%04X (%s) leaves no gap, but its payload is not whole frames that pass their checks\n",
                   t.track.pid, t.format->name);
      std::abort();
    }
  return 0;
}
