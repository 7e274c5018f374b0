#include "stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd.hpp"

namespace quorvane {

namespace {

// The window stands in block `k` from now on.
void standIn(Input& in, const repair::RingBlock* k) {
  in.index = k->index;
  in.begin = k->begin;
  in.data = k->data;
  in.end = k->len;
  in.own = k->own;
  in.readError = k->error;
  // A block read short ends the input: its bytes behind `own` are all the next block would
  // hold, and a pipe or a terminal is not read again once it ended.
  in.ends = k->last || k->len < in.reach;
  repair::progressAt(in.progress, k->begin + static_cast<int64_t>(k->len));
}

}  // namespace

Reading readingFor(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Reading::Inline;
  return repair::usableProcessors() >= 2 ? Reading::Ahead : Reading::Inline;
}

bool openInput(Input& in, int fd, Reading reading) {
  in = Input{};
  repair::RingShape shape;
  repair::RingInput input;
  input.fd = fd;
  shape.blockBytes = kBlockBytes;
  shape.lookahead = kBlockLookahead;
  if (reading == Reading::Ahead) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    input.start = at > 0 ? at : 0;
    input.positional = true;
    shape.readers = 1;
    shape.slots = kRingSlots;
    // The loop takes about a tenth of a millisecond per block, and the next one is usually
    // a few microseconds away: it looks again for a while before it sleeps.
    shape.spin = true;
  } else {
    input.positional = false;
  }
  in.ring = repair::ringOpen(shape, input);
  if (in.ring == nullptr) {
    in.ends = true;
    in.readError = ENOMEM;
    return false;
  }
  const repair::RingShape settled = repair::ringShape(in.ring);
  in.reach = settled.blockBytes + settled.lookahead;
  standIn(in, repair::ringTake(in.ring, 0, 0));
  return true;
}

void closeInput(Input& in) {
  repair::ringClose(in.ring);
  in.ring = nullptr;
  in.data = nullptr;
  in.pos = in.end = 0;
}

bool fillInput(Input& in, size_t need) {
  while (in.end - in.pos < need) {
    if (in.ends) return in.readError == 0;
    // A block the input does not end in holds kBlockLookahead bytes behind its own, so pos
    // has passed own here: the window's bytes are the next block's first.
    const repair::RingBlock* next = repair::ringTake(in.ring, 0, in.index + 1);
    if (in.sink != nullptr) {
      repair::sinkRelease(in.sink, in.index + 1);
    } else {
      repair::ringPass(in.ring, 0, in.index + 1);
    }
    in.pos -= in.own;
    standIn(in, next);
  }
  return true;
}

bool openOutput(Output& out, int fd, Input& in) {
  repair::SinkShape shape;
  shape.ring = in.ring;
  // No lines go with the packets: the messages are printed before and after the loop.
  out.sink = repair::sinkOpen(fd, nullptr, shape);
  out.input = &in;
  in.sink = out.sink;
  return out.sink != nullptr;
}

bool putPacket(Output& out, const uint8_t* packet, size_t copied) {
  constexpr size_t kOut = 188;  // transport_packet length, as written
  if (copied == kOut) return repair::sinkBytes(out.sink, packet, kOut);
  uint8_t filled[kOut] = {};
  std::memcpy(filled, packet, copied);
  return repair::sinkBytes(out.sink, filled, kOut);
}

repair::SinkResult closeOutput(Output& out) {
  const repair::SinkResult r = repair::sinkClose(out.sink);
  out.sink = nullptr;
  if (out.input != nullptr) out.input->sink = nullptr;
  return r;
}

}  // namespace quorvane
