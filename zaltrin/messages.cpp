#include "messages.hpp"

#include <cstring>

#include "decimal.hpp"

namespace zaltrin {

namespace {

char* put(char* at, const char* text) {
  const size_t n = std::strlen(text);
  std::memcpy(at, text, n);
  return at + n;
}

char* put(char* at, uint64_t value) { return repair::putDecimal(at, value); }

// "N (Tms)": a frame number and its time.
char* putFrame(char* at, uint32_t frame, uint64_t ms) {
  at = put(put(at, uint64_t{frame}), " (");
  return put(put(at, ms), "ms)");
}

}  // namespace

char* putReplacedBySilence(char* at, uint32_t frame, uint64_t ms) {
  return put(putFrame(put(at, "Replacing Frame "), frame, ms), " with silence\n");
}

char* putReplacedByFrame(char* at, uint32_t frame, uint64_t ms, uint32_t source) {
  at = put(putFrame(put(at, "Replacing Frame "), frame, ms), " with frame ");
  return put(put(at, uint64_t{source}), "\n");
}

char* putInsertedSilence(char* at, uint32_t frame, uint64_t ms) {
  return put(putFrame(put(at, "Inserting silence for lost frame "), frame, ms), "\n");
}

char* putInsertedFrame(char* at, uint32_t frame, uint64_t ms, uint32_t source) {
  at = put(put(put(at, "Inserting frame "), uint64_t{source}), " for lost frame ");
  return put(putFrame(at, frame, ms), "\n");
}

char* putRestored(char* at, uint32_t frame, uint64_t ms) {
  return put(putFrame(put(at, "Restored the sync word of frame "), frame, ms), "\n");
}

char* putPatched(char* at, uint32_t frame, uint64_t ms, uint32_t code) {
  at = put(putFrame(put(at, "Patched Frame "), frame, ms), " to ");
  return put(put(at, uint64_t{code}), " bitrate\n");
}

char* putNotPatched(char* at, uint32_t frame, uint64_t ms, uint32_t code, uint32_t peakCode) {
  at = put(putFrame(put(at, "Could not patch frame "), frame, ms), " from ");
  at = put(put(put(at, uint64_t{code}), " to "), uint64_t{peakCode});
  return put(at, " bitrate.\n");
}

char* putMp2Replaced(char* at, uint64_t frame, uint64_t ms, int64_t offset, uint64_t source, const char* why) {
  at = put(putFrame(put(at, "Replacing MP2 frame "), static_cast<uint32_t>(frame), ms), " at byte ");
  at = put(at, static_cast<uint64_t>(offset));
  at = source == 0 ? put(at, " with silence: ") : put(put(put(at, " with frame "), source), ": ");
  return put(put(at, why), "\n");
}

}  // namespace zaltrin
