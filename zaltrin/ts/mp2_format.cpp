#include "ts/mp2_format.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "mp2_silence.hpp"
#include "mp2_stream.hpp"

namespace zaltrin::ts {

namespace {

static_assert(kMp2MaxFrameBytes <= kMostFrameBytes, "the copy holds a Layer II frame");

// The record's FrameWalker is one type in the whole program, which the AC-3 format defines:
// this format's walker is a type of its own, handed through the record as a FrameWalker
// pointer and cast back, never used as one.
struct Mp2Walker {
  Mp2Reader reader;
  uint8_t head[kMp2HeaderBytes];
};

Mp2Walker* own(FrameWalker* w) { return reinterpret_cast<Mp2Walker*>(w); }

FrameWalker* openWalker(Cursor* payload) {
  Mp2Walker* w = new (std::nothrow) Mp2Walker;
  if (w != nullptr) startMp2Reader(&w->reader, payload, 0);
  return reinterpret_cast<FrameWalker*>(w);
}

void closeWalker(FrameWalker* w) { delete own(w); }

// The frames of the MP2 walk: those it finds intact are kept; a frame whose crc_check fails, whose
// header breaks the stream's steadiness or that was cut is passed over, for the plan to judge
// with the bytes around it.
FoundFrame nextFrame(FrameWalker* walker) {
  Mp2Walker* w = own(walker);
  const Mp2Frame f = nextMp2Frame(&w->reader);
  FoundFrame found;
  if (f.kind == Mp2Kind::End) return found;
  found.kind = f.kind == Mp2Kind::Intact ? FoundFrame::Kind::Intact : FoundFrame::Kind::Passed;
  found.at = f.at;
  found.bytes = f.header.frameBytes;
  writeMp2Header(f.header, w->head);  // an intact frame's own header, field for field
  found.head = w->head;
  found.sampleRate = static_cast<uint32_t>(f.header.sampleRate);
  return found;
}

SilenceRecipe recipeOf(const uint8_t* head) {
  SilenceRecipe r;
  for (int32_t i = 0; i < kMp2HeaderBytes; ++i) r.bytes[i] = head[i];
  return r;
}

// Frames of the recipe's length. At 44.1 kHz, where a frame of 144 x bitrate / 44100 bytes is no
// whole number of slots and padding_bit adds the slot that keeps the bit rate (2.4.3.1), as many
// frames as the bit rate puts in the stretch, those a slot longer first; at 32 and 48 kHz every
// frame is a whole number of slots and none is padded.
int32_t fillingFrameBytes(const SilenceRecipe& r, int64_t total, int64_t done) {
  const mp2Header h = mp2RecipeHeader(r);
  const int64_t shortBytes = mp2FrameBytes(h, 0);
  if (shortBytes == 0) return 0;
  if (h.sampleRate != 44100) return total % shortBytes == 0 ? static_cast<int32_t>(shortBytes) : 0;
  const double slots = 144.0 * 1000.0 * h.kbps / h.sampleRate;  // bytes of a frame on average
  const int64_t fewest = (total + shortBytes) / (shortBytes + 1);
  const int64_t most = total / shortBytes;
  if (fewest > most) return 0;
  const int64_t frames = std::min(most, std::max(fewest, static_cast<int64_t>(std::llround(static_cast<double>(total) / slots))));
  const int64_t padded = total - frames * shortBytes;
  return static_cast<int32_t>(done < padded * (shortBytes + 1) ? shortBytes + 1 : shortBytes);
}

void silence(const SilenceRecipe& r, int32_t bytes, uint8_t* into) {
  buildMp2SilenceOfLength(mp2RecipeHeader(r), bytes, into, kMp2MaxFrameBytes);
}

// The frame kept repeats as a frame of its own length where mp2MayStandIn lets it stand in
// for a frame of the stream's header of that length.
bool mayRepeat(const SilenceRecipe& kept, int32_t bytes) {
  const mp2Header h = mp2RecipeHeader(kept);
  mp2Header lost = h;
  lost.padding_bit = mp2FrameBytes(h, 0) == bytes ? 0 : 1;
  lost.frameBytes = mp2FrameBytes(h, lost.padding_bit);
  return h.frameBytes == bytes && lost.frameBytes == bytes && mp2MayStandIn(h, lost);
}

uint32_t sampleRateOf(const SilenceRecipe& r) { return static_cast<uint32_t>(mp2RecipeHeader(r).sampleRate); }

const char* layoutOf(const SilenceRecipe& r) { return mp2LayoutName(mp2RecipeHeader(r).mode); }

}  // namespace

mp2Header mp2RecipeHeader(const SilenceRecipe& r) {
  mp2Header h;
  readMp2Header(r.bytes, &h);
  return h;
}

const FrameFormat kMp2Format = {
    "MP2", nullptr, kMp2SamplesPerFrame, kMp2MaxFrameBytes, kMp2HeaderBytes, openWalker, nextFrame, closeWalker,
    recipeOf, fillingFrameBytes, silence, mayRepeat, sampleRateOf, layoutOf,
};

}  // namespace zaltrin::ts
