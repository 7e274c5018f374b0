#include "conceal.hpp"

#include <cinttypes>

#include "messages.hpp"

namespace zaltrin {

const char* faultText(FrameFault fault) {
  switch (fault) {
    case FrameFault::CrcFailed: return "CRC failed";
    case FrameFault::HeaderChanged: return "header changed";
    case FrameFault::Cut: return "cut";
    case FrameFault::CutByEnd: break;
  }
  return "cut by the end of the input";
}

bool putConcealed(repair::Sink* sink, const ConcealedFrame& f, RepairCounts* counts, repair::JsonWriter* report) {
  ++counts->replaced;
  if (f.source != 0) ++counts->repeated;
  repair::jsonEvent(report, "replaced", "frame", f.number, f.at, static_cast<int64_t>(f.micros));
  char line[kFrameLineBytes];
  const char* end = putFrameReplaced(line, f.format, f.number, f.micros / 1000, f.at, f.source, f.why);
  repair::sinkLines(sink, line, static_cast<size_t>(end - line));
  return repair::sinkBytes(sink, f.bytes, static_cast<size_t>(f.frameBytes));
}

void printFrameSummary(FILE* messages, const char* format, const RepairCounts& n, uint64_t cut) {
  std::fprintf(messages,
               "%s frames read: %" PRIu64 ", intact: %" PRIu64 ", replaced with silence: %" PRIu64 ", repeated: %" PRIu64
               ", cut: %" PRIu64 ", bytes outside frames dropped: %" PRId64 "\n",
               format, n.read, n.intact, n.replaced - n.repeated, n.repeated, cut, n.dropped);
}

RepairResult closeFramePass(Cursor* c, repair::Sink* sink, RepairResult result) {
  const auto ended = [&result](RepairStatus status, int error) {
    result.status = status;
    result.error = error;
    return result;
  };
  const repair::SinkResult closed = repair::sinkClose(sink);
  if (!closed.ok) return ended(RepairStatus::WriteError, closed.error);
  if (c->readError) return ended(RepairStatus::ReadError, c->error);
  if (cursorCameShort(c)) return ended(RepairStatus::InputChanged, 0);
  return result;
}

}  // namespace zaltrin
